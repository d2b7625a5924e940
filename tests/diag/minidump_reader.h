// A test-side minidump reader, written from the format alone: header,
// directory, and the streams the tests look into. Every read is bounds
// checked; a malformed file reads as missing streams.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace md {

// The dump files (".dmp") in dir, with their paths.
inline std::vector<std::string> dumps_in(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dmp") == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

struct thread {
    uint32_t tid;
    uint64_t stack_start;
    uint32_t stack_size, stack_rva;
    uint32_t ctx_size, ctx_rva;
};

struct module {
    uint64_t base;
    uint32_t size;
    std::string name;
    uint32_t cv_signature;
    std::vector<uint8_t> build_id;
};

struct exception {
    uint32_t tid, code, flags;
    uint64_t address;
    uint32_t nparams;
    uint64_t param0;
    uint32_t ctx_size, ctx_rva;
};

struct file {
    std::vector<uint8_t> bytes;

    bool load(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return false;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
        return true;
    }
    bool has(uint64_t at, uint64_t len) const { return at + len <= bytes.size(); }
    uint16_t u16(uint64_t at) const { return has(at, 2) ? (uint16_t)(bytes[at] | bytes[at + 1] << 8) : 0; }
    uint32_t u32(uint64_t at) const { return has(at, 4) ? (uint32_t)u16(at) | (uint32_t)u16(at + 2) << 16 : 0; }
    uint64_t u64(uint64_t at) const { return has(at, 8) ? (uint64_t)u32(at) | (uint64_t)u32(at + 4) << 32 : 0; }

    bool valid() const { return u32(0) == 0x504d444du && (u32(4) & 0xffff) == 0xa793; }
    uint32_t stream_count() const { return u32(8); }
    // The stream's offset and size; false when the dump has none of that type.
    bool stream(uint32_t type, uint32_t *rva, uint32_t *size) const
    {
        uint32_t dir = u32(12);
        for (uint32_t i = 0; i < stream_count(); i++) {
            uint64_t e = dir + 12ull * i;
            if (u32(e) == type && has(u32(e + 8), u32(e + 4))) {
                *rva = u32(e + 8);
                *size = u32(e + 4);
                return true;
            }
        }
        return false;
    }
    std::vector<uint8_t> stream_bytes(uint32_t type) const
    {
        uint32_t rva, size;
        if (!stream(type, &rva, &size))
            return {};
        return std::vector<uint8_t>(bytes.begin() + rva, bytes.begin() + rva + size);
    }
    bool has_stream(uint32_t type) const
    {
        uint32_t rva, size;
        return stream(type, &rva, &size);
    }
    std::string string_at(uint32_t rva) const
    {
        std::string s;
        uint32_t len = u32(rva);
        for (uint32_t i = 0; i + 1 < len + 1 && has(rva + 4 + i, 2); i += 2)
            s += (char)u16(rva + 4 + i);
        return s;
    }

    std::vector<thread> threads() const
    {
        std::vector<thread> out;
        uint32_t rva, size;
        if (!stream(3, &rva, &size))
            return out;
        uint32_t n = u32(rva);
        for (uint32_t i = 0; i < n && 4 + 48ull * (i + 1) <= size; i++) {
            uint64_t t = rva + 4 + 48ull * i;
            out.push_back({u32(t), u64(t + 24), u32(t + 32), u32(t + 36), u32(t + 40), u32(t + 44)});
        }
        return out;
    }
    std::vector<module> modules() const
    {
        std::vector<module> out;
        uint32_t rva, size;
        if (!stream(4, &rva, &size))
            return out;
        uint32_t n = u32(rva);
        for (uint32_t i = 0; i < n && 4 + 108ull * (i + 1) <= size; i++) {
            uint64_t m = rva + 4 + 108ull * i;
            module mod{u64(m), u32(m + 8), string_at(u32(m + 20)), 0, {}};
            uint32_t cv_size = u32(m + 76), cv_rva = u32(m + 80);
            if (cv_size >= 4 && has(cv_rva, cv_size)) {
                mod.cv_signature = u32(cv_rva);
                mod.build_id.assign(bytes.begin() + cv_rva + 4, bytes.begin() + cv_rva + cv_size);
            }
            out.push_back(mod);
        }
        return out;
    }
    bool exception_record(exception *e) const
    {
        uint32_t rva, size;
        if (!stream(6, &rva, &size) || size < 168)
            return false;
        *e = {u32(rva), u32(rva + 8), u32(rva + 12), u64(rva + 24), u32(rva + 32), u64(rva + 40), u32(rva + 160),
              u32(rva + 164)};
        return true;
    }
    // A register of a thread context (offset into the 1232-byte record).
    uint64_t ctx_u64(uint32_t ctx_rva, uint32_t off) const { return u64(ctx_rva + off); }
};

// Context offsets of the x86-64 record.
constexpr uint32_t CTX_FLAGS = 0x30, CTX_RSP = 0x98, CTX_RIP = 0xf8;

} // namespace md
