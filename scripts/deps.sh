#!/bin/sh
# Installs the Debian packages the build and tests need, when missing, and
# any further packages named as arguments (the benchmark's peers), then
# fetches the HTTP parser's source package once (http_parser_source.sh).
# lldb reads the crash tests' minidumps back (they skip that check without it).
set -eu
pkgs="build-essential cmake ninja-build pkg-config dpkg-dev libgtest-dev libgmock-dev libbenchmark-dev libdw-dev uuid-dev libmnl-dev iproute2 libunwind-dev lldb $*"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "yarx needs these Debian packages:$missing" >&2
    echo "install them with: sudo apt-get install -y$missing" >&2
    exit 1
  fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi
sh "$(dirname "$0")/http_parser_source.sh"
