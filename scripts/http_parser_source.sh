#!/bin/sh
# Fetches Debian's http-parser source package into .deps/http-parser, once.
#
# apt-get source runs with a private configuration: its own lists and cache
# under .deps/apt, and deb-src entries derived from the machine's own apt
# sources (one-line lists and deb822 .sources files alike). The system's
# trusted keys stay in force, so apt checks every file against the signed
# index; the system's lists, cache and sources are never written.
#   http_parser_source.sh                          fetch unless already there
#   http_parser_source.sh --derive LIST PARTS OUT  only write the deb-src lists
set -eu

# Writes OUT/sources.list and OUT/sources.list.d/*.sources: the deb-src
# entries of the one-line list LIST, of PARTS/*.list and of PARTS/*.sources.
derive() {
  rm -rf "$3/sources.list.d"
  mkdir -p "$3/sources.list.d"
  # One-line entries: every deb or deb-src line becomes deb-src, its options
  # kept but trusted=, so that apt checks every index's signature.
  for f in "$1" "$2"/*.list; do
    if [ -f "$f" ]; then cat "$f"; fi
  done | sed -n -E '/^[[:space:]]*deb(-src)?[[:space:]]/{
      s/^[[:space:]]*deb(-src)?([[:space:]]+)/deb-src\2/
      s/[[:space:]]*trusted=[^][:space:]]*//
      s/\[[[:space:]]*\][[:space:]]*//
      p
    }' | LC_ALL=C sort -u > "$3/sources.list"
  # deb822 stanzas: every enabled one of Types deb (or deb-src) becomes one of
  # Types deb-src; every other field but Trusted, continuation lines
  # included, is kept.
  for f in "$2"/*.sources; do
    [ -f "$f" ] || continue
    awk '
    function flush(  i) {
        if (n && use && !off) {
            print "Types: deb-src"
            for (i = 1; i <= n; i++) print kept[i]
            print ""
        }
        n = 0; use = 0; off = 0; field = ""
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    /^[ \t]/ { if (field != "types" && field != "trusted") kept[++n] = $0; next }
    {
        field = tolower($0); sub(/:.*/, "", field)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types") {
            if (value ~ /(^|[ \t])deb(-src)?([ \t]|$)/) use = 1
            next
        }
        if (field == "enabled" && tolower(value) ~ /^no/) off = 1
        if (field != "trusted") kept[++n] = $0
    }
    END { flush() }
    ' "$f" > "$3/sources.list.d/$(basename "$f")"
  done
}

if [ "${1:-}" = "--derive" ]; then
  derive "$2" "$3" "$4"
  exit 0
fi

cd "$(dirname "$0")/.."
root=$(pwd)
dest=$root/.deps/http-parser
apt=$root/.deps/apt
[ -f "$dest/http_parser.c" ] && [ -f "$dest/http_parser.h" ] && exit 0

command -v dpkg-source > /dev/null || {
  echo "fetching http-parser needs dpkg-source: apt-get install -y dpkg-dev" >&2
  exit 1
}

# Where this machine's apt keeps its sources.
eval "$(apt-config shell SL Dir::Etc::sourcelist/f SP Dir::Etc::sourceparts/d)"
derive "$SL" "${SP%/}" "$apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"

papt() {
  apt-get -q -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Acquire::Languages=none "$@"
}

# A source that fails to update only warns; the fetch below says whether
# the package was found.
papt update || echo "warning: some deb-src indexes could not be updated" >&2

tmp=$(mktemp -d "$root/.deps/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# As root apt downloads as its sandbox user, who must be able to write here.
if [ "$(id -u)" -eq 0 ] && id _apt > /dev/null 2>&1; then
  chmod 755 "$tmp" && chown _apt "$tmp"
fi
(cd "$tmp" && papt source http-parser) || {
  echo "apt-get source http-parser failed (see above)" >&2
  exit 1
}
set -- "$tmp"/http-parser-*/http_parser.h
[ -f "$1" ] || { echo "the http-parser source package holds no http_parser.h" >&2; exit 1; }
# Moved into place whole, so a fetch that stopped half-way is never taken.
[ -e "$dest" ] || mv "$(dirname "$1")" "$dest"
echo "http-parser source in $dest"
