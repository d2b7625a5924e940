#!/bin/sh
# Lists the names the public header exports: every line that starts with
# "YARX_API" declares one function, named right before its "(".
#   exports.sh list HEADER   one name a line, sorted
#   exports.sh map HEADER    a linker version script exporting exactly those names
set -eu
mode=$1; hdr=$2
names=$(grep -E '^YARX_API[[:space:]]' "$hdr" | sed -E 's/[[:space:]]*\(.*//; s/.*[^A-Za-z0-9_]//' | sort -u)
case $mode in
  list) printf '%s\n' $names ;;
  map) printf 'YARX_1 {\n  global:\n'; for n in $names; do printf '    %s;\n' "$n"; done
       printf '  local: *;\n};\n' ;;
  *) echo "usage: $0 list|map HEADER" >&2; exit 2 ;;
esac
