// The file calls under the library's file exports: results are a
// non-negative value or a negated errno, never the error cell. Interrupted
// calls are retried (the profiler's signal may land in any of them).
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes one read or write moves on Linux; larger counts are cut
// to it, as the kernel would.
#define OS_FILE_MAX_IO 0x7ffff000u

// open(2) of path with oflags, close-on-exec, mode 0666 for a new file:
// the descriptor.
int os_file_open(const char *path, int oflags);
int64_t os_file_read(int fd, void *buf, size_t size);
int64_t os_file_write(int fd, const void *data, size_t size);
// whence 0 start, 1 current, 2 end; any other is -EINVAL (Linux's own
// further whences are not offered). The new position.
int64_t os_file_seek(int fd, int64_t offset, int whence);
// The size fstat(2) reports.
int64_t os_file_size(int fd);
int os_file_close(int fd);

// Files the library writes itself (the profile dump). Opens path
// write-only, created (mode 0644, less the umask) or truncated: the fd.
int os_file_create(const char *path);
// Writes all n bytes, going on after a short write: 0, or the failed
// write's -errno (-EIO for a file that takes nothing).
int os_file_write_all(int fd, const void *data, size_t n);
