#!/bin/sh
# Compares the dynamic symbols the library defines with the header's exports.
set -eu
lib=$1; hdr=$2; exports=$3
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
"$exports" list "$hdr" > "$tmp/want"
nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWiV]$/ {print $3}' | sed 's/@.*//' | sort -u > "$tmp/have"
if ! cmp -s "$tmp/want" "$tmp/have"; then
  echo "declared in the header but not defined:"; comm -23 "$tmp/want" "$tmp/have"
  echo "defined but not declared:"; comm -13 "$tmp/want" "$tmp/have"
  exit 1
fi
echo "$(wc -l < "$tmp/want") exports match"
