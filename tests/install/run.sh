#!/bin/sh
# Installs the build into a scratch prefix and builds a small consumer against
# it twice: through pkg-config and through find_package(yarx CONFIG).
set -eu
build=$1; src=$2
# A sanitizer build of the library needs its runtime in the consumer too.
cflags=${3:-}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" > "$tmp/install.log"
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -n 1)
test -L "$libdir/libyarx.so" && test -L "$libdir/libyarx.so.1"

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists yarx
cc -std=c99 $cflags -o "$tmp/consumer_pc" "$src/consumer/main.c" \
   $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs yarx)
LD_LIBRARY_PATH="$libdir" "$tmp/consumer_pc"

cmake -S "$src/consumer" -B "$tmp/cb" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" > "$tmp/cfg.log"
cmake --build "$tmp/cb" > "$tmp/build.log"
LD_LIBRARY_PATH="$libdir" "$tmp/cb/consumer"
echo "consumer built through pkg-config and find_package"
