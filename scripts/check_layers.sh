#!/bin/sh
# Layers run one way, low to high: lib/base (the ground), os/linux, lib,
# kernel, net, diag. A file may include headers of its own layer and of lower
# ones, and the public header; init/ (the start-up sequence) may include
# anything. A few edges inside a layer are also one way (see `one_way`).
# Prints file:line for every include that breaks the order; exits 1 if any.
#   scripts/check_layers.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"

# Pairs "from to": files under the first folder never include the second.
one_way='kernel/mpq kernel/fd
net/sock.cc net/sk_io'

awk -v one_way="$one_way" '
function rank(path) {
    if (path ~ /^lib\/base\//) return 0
    if (path ~ /^os\/linux\//) return 1
    if (path ~ /^lib\//) return 2
    if (path ~ /^kernel\//) return 3
    if (path ~ /^net\//) return 4
    if (path ~ /^diag\//) return 5
    if (path ~ /^init\//) return 9
    return -1
}
BEGIN {
    n = split(one_way, pairs, "\n")
    for (i = 1; i <= n; i++) { split(pairs[i], p, " "); from[i] = p[1]; to[i] = p[2] }
    bad = 0
}
FNR == 1 { file = FILENAME; own = rank(file) }
/^[ \t]*#[ \t]*include[ \t]*"/ {
    inc = $0
    sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    r = rank(inc)
    if (r > own && own != 9) {
        printf "%s:%d: includes %s, a higher layer\n", file, FNR, inc; bad = 1
    }
    for (i = 1; i <= n; i++)
        if (index(file, from[i]) == 1 && index(inc, to[i]) == 1) {
            printf "%s:%d: includes %s, which sits above it\n", file, FNR, inc; bad = 1
        }
}
END { exit bad }
' $(find lib os kernel net diag init -name '*.h' -o -name '*.cc' | sort)
