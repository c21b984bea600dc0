#!/bin/sh
# Checks that the library was linked with its hot functions in the order
# src/pantucore.order lists them: each listed function the library defines
# (once) lies at an address no lower than the one listed before it. A link
# that ignored the list keeps the compiler's order, which this catches, and
# the round trips lose the few pages their code was laid out on.
set -eu
library="$1"
order="$2"
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
nm --defined-only "$library" | awk '$2 ~ /^[tTwW]$/ { n[$3]++; a[$3] = $1 } END { for (s in n) if (n[s] == 1) print s, a[s] }' >"$symbols"
result=$(sed -n 's/^\.text\.//p' "$order" | awk -v symbols="$symbols" '
  BEGIN { while ((getline line < symbols) > 0) { split(line, f, " "); at[f[1]] = f[2] } }
  ($1 in at) {
    found++
    address = sprintf("%016s", at[$1]); gsub(/ /, "0", address)
    if (found > 1 && address < last) { print "out of order: " $1 " at " at[$1] " after " lastName; bad = 1 }
    last = address; lastName = $1
  }
  END { if (found < 20) print "only " found + 0 " listed functions found"; else if (!bad) print "ok " found }')
case "$result" in
  ok*) echo "hot order: the ${result#ok } listed functions the library defines lie in the listed order" ;;
  *) echo "$result"; exit 1 ;;
esac
