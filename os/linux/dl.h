// Shared objects: where this library's own code lies, and loading a library
// for good (nothing the library loads is ever unloaded).
#pragma once

#include <cstddef>

// The file name of a companion library called after a name.
#define OS_DL_FILE_FORMAT "lib%s.so"

// Writes the absolute folder of the file that holds this library's code,
// with its final '/', to buf: the shared library, or the program when the
// code is linked into it. Its length, or a negated error number (buf is then
// empty).
int os_dl_self_dir(char *buf, size_t size);

// Loads the library at path now and keeps it loaded; a path without '/'
// goes through the system's library search. Whether it is loaded.
bool os_dl_open(const char *path);
