// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Copies a file to a new file that then takes the name `to` (rename), as a
// package upgrade replaces a library: what has the old file open or mapped
// keeps it. False on any failure.
inline bool copy_file(const std::string &from, const std::string &to)
{
    std::string part = to + ".part";
    FILE *in = fopen(from.c_str(), "rb");
    FILE *out = in ? fopen(part.c_str(), "wb") : nullptr;
    bool ok = in && out;
    char buf[65536];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0)
        ok = fwrite(buf, 1, n, out) == n;
    if (in)
        fclose(in);
    if (out)
        ok = fclose(out) == 0 && ok;
    return ok && rename(part.c_str(), to.c_str()) == 0;
}

class TempDir {
  public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/yarx-test-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    static int remove_one(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }
    std::string path_;
};
