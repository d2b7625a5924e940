// Files the library writes itself (the profile dump): created or truncated,
// then written whole. Any thread; nothing here keeps state.
#pragma once

#include <cstddef>

// Opens path write-only, created (mode 0644, less the umask) or truncated,
// close-on-exec: the fd, or -errno.
int os_file_create(const char *path);
// Writes all n bytes, going on after a short write or one a signal cut
// short: 0, or -errno of the write that failed.
int os_file_write_all(int fd, const void *data, size_t n);
void os_file_close(int fd);
