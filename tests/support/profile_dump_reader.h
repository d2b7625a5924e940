// A reader of profile dump files for the tests: it checks everything a
// file must hold together and gives its records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace dump_reader {

struct Thread {
    uint64_t tid;
    uint32_t name_off;
    std::string name; // "" when name_off is 0xFFFFFFFF
    uint16_t flag, zero;
    uint32_t kernel_us, user_us;
};

struct Module {
    uint64_t code_start;
    std::string name;
};

struct Symbol {
    uint32_t offset;
    std::string name;
};

// module indexes Dump::modules; symbol indexes Dump::symbols, or is 0xFFFFFFFF for none.
struct Sample {
    uint16_t flag, module;
    uint32_t offset, symbol, count;
};

struct Section {
    uint16_t type, entry_size;
    uint32_t size, offset;
};

// bytes keeps the whole file, since check_strings reads name offsets from it that Module and
// Symbol do not hold. The sections are, in order, threads, modules, symbols, samples and strings.
struct Dump {
    std::vector<uint8_t> bytes;
    uint16_t processors = 0;
    uint32_t file_size = 0, period = 0, sample_sum = 0, body_checksum = 0;
    Section sections[5] = {};
    std::vector<Thread> threads;
    std::vector<Module> modules;
    std::vector<Symbol> symbols;
    std::vector<Sample> samples;
};

// Builds an n-byte little-endian number from its highest byte down: the bytes 12 05 (hex) give
// 0x05, then 0x0512. Callers must have at + n within b.
inline uint64_t le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | b[at + (size_t)i];
    return v;
}

// A file that cannot be opened and an empty one both give no bytes; exists tells them apart.
inline std::vector<uint8_t> file_bytes(const std::string &path, bool *exists = nullptr)
{
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (exists)
        *exists = f != nullptr;
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// The string at off of the strings section, or an error in *bad.
inline std::string string_at(const Dump &d, uint32_t off, std::string *bad)
{
    const Section &s = d.sections[4];
    if (off >= s.size) {
        *bad += "string offset " + std::to_string(off) + " outside the strings; ";
        return "";
    }
    std::string r;
    for (size_t i = s.offset + off; i < (size_t)s.offset + s.size; i++) {
        if (d.bytes[i] == 0)
            return r;
        r += (char)d.bytes[i];
    }
    *bad += "string at " + std::to_string(off) + " without its NUL; ";
    return "";
}

inline std::string check_header(const Dump &d)
{
    const std::vector<uint8_t> &b = d.bytes;
    std::string bad;
    if (std::string(b.begin(), b.begin() + 6) != "YARXPM")
        bad += "magic; ";
    if (b[8] != 1 || b[9] != 1 || le(b, 10, 2) != 0x0512 || le(b, 14, 2) != 12 || le(b, 16, 2) != 5 ||
        le(b, 18, 2) != 4 || le(b, 20, 4) != 40)
        bad += "fixed header fields; ";
    uint32_t sum = 0;
    // The checksum's own two bytes count as 0, and the sum is cut to 16 bits to match the field.
    for (size_t i = 0; i < 40; i++)
        sum += (i == 6 || i == 7) ? 0 : b[i];
    if ((uint16_t)sum != le(b, 6, 2))
        bad += "header checksum; ";
    // The body starts at byte 40, so this sum covers the section table as well as the sections.
    uint32_t body = 0;
    for (size_t i = 40; i < b.size(); i++)
        body += b[i];
    if (body != d.body_checksum)
        bad += "body checksum; ";
    if (d.file_size != b.size())
        bad += "file size field " + std::to_string(d.file_size) + " for " + std::to_string(b.size()) + " bytes; ";
    return bad;
}

inline std::string check_sections(const Dump &d)
{
    // These are the steps by which read_records walks the sections, so the remainder test below
    // means no record is cut short.
    static const uint16_t sizes[5] = {24, 12, 8, 16, 1};
    std::string bad;
    // The first section follows the 40-byte header and five 12-byte table entries: 40 + 60 = 100.
    // Each later one must start where the one before ended, so two threads (48 bytes) put the
    // modules at 148. With the last end equal to the file size, all sections lie within bytes.
    uint64_t at = 100;
    for (int i = 0; i < 5; i++) {
        const Section &s = d.sections[i];
        if (s.type != i + 1 || s.entry_size != sizes[i] || s.offset != at || s.size % s.entry_size)
            bad += "section table entry " + std::to_string(i) + "; ";
        at = (uint64_t)s.offset + s.size;
    }
    if (at != d.bytes.size())
        bad += "sections end at " + std::to_string(at) + "; ";
    return bad;
}

inline std::string read_records(Dump &d)
{
    const std::vector<uint8_t> &b = d.bytes;
    std::string bad;
    for (uint32_t at = d.sections[0].offset; at < d.sections[0].offset + d.sections[0].size; at += 24) {
        Thread t{le(b, at, 8), (uint32_t)le(b, at + 8, 4), "", (uint16_t)le(b, at + 12, 2),
                 (uint16_t)le(b, at + 14, 2), (uint32_t)le(b, at + 16, 4), (uint32_t)le(b, at + 20, 4)};
        if (t.name_off != 0xFFFFFFFF)
            t.name = string_at(d, t.name_off, &bad);
        if (t.flag > 1 || t.zero)
            bad += "thread flag; ";
        d.threads.push_back(t);
    }
    for (uint32_t at = d.sections[1].offset; at < d.sections[1].offset + d.sections[1].size; at += 12)
        d.modules.push_back({le(b, at, 8), string_at(d, (uint32_t)le(b, at + 8, 4), &bad)});
    for (uint32_t at = d.sections[2].offset; at < d.sections[2].offset + d.sections[2].size; at += 8)
        d.symbols.push_back({(uint32_t)le(b, at, 4), string_at(d, (uint32_t)le(b, at + 4, 4), &bad)});
    uint32_t sum = 0;
    // Samples come last because their module and symbol indices are checked against the vectors
    // filled above.
    for (uint32_t at = d.sections[3].offset; at < d.sections[3].offset + d.sections[3].size; at += 16) {
        Sample s{(uint16_t)le(b, at, 2), (uint16_t)le(b, at + 2, 2), (uint32_t)le(b, at + 4, 4),
                 (uint32_t)le(b, at + 8, 4), (uint32_t)le(b, at + 12, 4)};
        if (s.flag > 1 || s.module >= d.modules.size() || (s.symbol != 0xFFFFFFFF && s.symbol >= d.symbols.size()) ||
            s.count == 0)
            bad += "sample record; ";
        sum += s.count;
        d.samples.push_back(s);
    }
    if (sum != d.sample_sum)
        bad += "sample sum; ";
    return bad;
}

// The strings hold the named threads' names, the module names and the
// symbol names in record order, back to back, and nothing else.
inline std::string check_strings(const Dump &d)
{
    uint64_t at = 0;
    bool in_order = true;
    // at is where the next string has to start: a name "ab" at 0 takes three bytes with its NUL,
    // so the next offset must be 3. Two records with the same name therefore need a copy each.
    auto next = [&](uint32_t off, const std::string &name) {
        in_order = in_order && off == at;
        at += name.size() + 1;
    };
    const std::vector<uint8_t> &b = d.bytes;
    size_t rec = d.sections[0].offset;
    for (const Thread &t : d.threads) {
        if (t.name_off != 0xFFFFFFFF)
            next(t.name_off, t.name);
        rec += 24;
    }
    rec = d.sections[1].offset;
    for (const Module &m : d.modules) {
        // Module keeps no offset, so it is read again from the record; rec moves in step with the
        // vector, which read_records filled in file order.
        next((uint32_t)le(b, rec + 8, 4), m.name);
        rec += 12;
    }
    rec = d.sections[2].offset;
    for (const Symbol &s : d.symbols) {
        next((uint32_t)le(b, rec + 4, 4), s.name);
        rec += 8;
    }
    // The size test catches bytes left over after the last name.
    return in_order && at == d.sections[4].size ? "" : "strings not back to back in record order; ";
}

// What the orders require of neighbours.
inline std::string check_orders(const Dump &d)
{
    std::string bad;
    // Busiest first by kernel plus user time, as a 32-bit sum; equal totals may stand in either
    // order.
    for (size_t i = 1; i < d.threads.size(); i++)
        if ((uint32_t)(d.threads[i - 1].kernel_us + d.threads[i - 1].user_us) <
            (uint32_t)(d.threads[i].kernel_us + d.threads[i].user_us))
            bad += "thread order; ";
    // Strictly rising, so a repeated module name is an error, while symbol names below may repeat.
    for (size_t i = 1; i < d.modules.size(); i++)
        if (!(d.modules[i - 1].name < d.modules[i].name))
            bad += "module order; ";
    for (size_t i = 1; i < d.symbols.size(); i++)
        if (d.symbols[i - 1].name > d.symbols[i].name)
            bad += "symbol order; ";
    // Samples fall by count, then by the module's start, then by offset; equal keys pass.
    auto key = [&](const Sample &s) {
        return std::tuple(s.count, d.modules[s.module].code_start, s.offset);
    };
    for (size_t i = 1; i < d.samples.size(); i++)
        if (key(d.samples[i - 1]) < key(d.samples[i]))
            bad += "sample order; ";
    return bad;
}

// Reads and checks a file's bytes: "" when it holds together, else what
// does not.
inline std::string parse(std::vector<uint8_t> bytes, Dump *d)
{
    *d = Dump{};
    d->bytes = std::move(bytes);
    const std::vector<uint8_t> &b = d->bytes;
    // Header and section table take 100 bytes; a shorter file would be read past its end below.
    if (b.size() < 100)
        return "only " + std::to_string(b.size()) + " bytes";
    d->processors = (uint16_t)le(b, 12, 2);
    d->file_size = (uint32_t)le(b, 24, 4);
    d->period = (uint32_t)le(b, 28, 4);
    d->sample_sum = (uint32_t)le(b, 32, 4);
    d->body_checksum = (uint32_t)le(b, 36, 4);
    for (int i = 0; i < 5; i++)
        d->sections[i] = {(uint16_t)le(b, 40 + 12 * i, 2), (uint16_t)le(b, 42 + 12 * i, 2),
                          (uint32_t)le(b, 44 + 12 * i, 4), (uint32_t)le(b, 48 + 12 * i, 4)};
    // Sections are checked before any record is read, because the record loops take these offsets
    // and sizes as they are.
    std::string bad = check_header(*d) + check_sections(*d);
    if (!bad.empty())
        return bad;
    bad = read_records(*d);
    // check_orders looks up modules by each sample's index, so it runs only once read_records has
    // found every index in range.
    return bad.empty() ? check_strings(*d) + check_orders(*d) : bad;
}

} // namespace dump_reader
