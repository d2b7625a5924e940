#!/bin/sh
# The deb-src lists the fetch derives from a machine's apt sources, for a
# sample of one-line lists and deb822 files, compared with the lists wanted.
#   derive_sources.sh FETCH_SCRIPT SAMPLE_DIR
set -eu
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
sh "$1" --derive "$2/in/sources.list" "$2/in/parts" "$tmp"
diff -r "$2/want" "$tmp"
echo "deb-src lists as wanted"
