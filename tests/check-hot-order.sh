#!/bin/sh
# Checks that the library was linked with its hot functions in the order
# src/pantucore.order lists them: each listed function the library defines
# (once) lies at an address no lower than the one listed before it. A link
# that ignored the list keeps the compiler's order, which this catches, and
# the round trips lose the few pages their code was laid out on.
set -eu
library="$1"
order="$2"
# nm prints addresses at a fixed width, so they compare as text. They are
# made strings first: awk would read a field such as 0000000000095e70 as a
# number (95 times 10 to the 70th) and compare it as one.
nm --defined-only "$library" | awk '
  NR == FNR { if ($2 ~ /^[tTwW]$/) { seen[$3]++; at[$3] = $1 "" } next }
  sub(/^\.text\./, "") && seen[$0] == 1 {
    found++
    if (found > 1 && at[$0] < last) { print "out of order: " $0 " at " at[$0] " after " lastName; bad = 1 }
    last = at[$0]; lastName = $0
  }
  END {
    if (found < 20) { print "only " found + 0 " listed functions found"; exit 1 }
    if (bad) exit 1
    print "hot order: the " found " listed functions the library defines lie in the listed order"
  }' - "$order"
