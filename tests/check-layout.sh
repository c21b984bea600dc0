#!/bin/sh
# Keeps the floors of the library in order: src/core/ is the ground every
# subsystem stands on, so it includes nothing from the subsystems above it;
# src/api/ is the top floor, so no subsystem includes it.
set -eu
src="$1/src"
status=0
above='(list|protocol|transport|gateway|sql|dbapi|native|api)/'
hits=$(grep -n -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$above" "$src"/core/* || true)
if [ -n "$hits" ]; then
  echo "src/core/ includes a higher subsystem:"
  echo "$hits"
  status=1
fi
hits=$(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"api/' "$src" | grep -v "^$src/api/" || true)
if [ -n "$hits" ]; then
  echo "a subsystem includes the exported interface (src/api/):"
  echo "$hits"
  status=1
fi
[ "$status" -eq 0 ] && echo "layout: src/core/ stands alone, src/api/ is included by no subsystem"
exit "$status"
