#!/bin/sh
# Keeps the floors of the library in order: src/core/ is the ground every
# subsystem stands on, so it includes nothing from the subsystems above it;
# src/api/ is the top floor, so no subsystem includes it. Between them each
# subsystem includes only its own floor or those below (the stack below),
# and the reference server's modules import one another without a circle.
set -eu
root="$1"
src="$root/src"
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

# The stack, bottom to top: the floor of each folder of src/. Folders on one
# floor include one another only where an arrow below allows it (list reads
# and writes converted values; convert knows nothing of lists; dbapi, native
# and gateway stand side by side and reach one another only through the
# floors below them). A folder missing here is an error, so the stack stays
# complete.
floors="core:0 convert:1 list:1 transport:2 protocol:3 sql:4 dbapi:5 native:5 gateway:5 api:6"
sideways="list>convert"
for dir in "$src"/*/; do
  name=$(basename "$dir")
  case " $floors " in
    *" $name:"*) ;;
    *) echo "src/$name/ has no floor in tests/check-layout.sh"; status=1 ;;
  esac
done
hits=$(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][A-Za-z_]+/' "$src" |
  awk -v src="$src/" -v floors="$floors" -v sideways="$sideways" '
    BEGIN {
      n = split(floors, f, " ")
      for (i = 1; i <= n; i++) { split(f[i], kv, ":"); floor[kv[1]] = kv[2] + 0 }
      n = split(sideways, s, " ")
      for (i = 1; i <= n; i++) allowed[s[i]] = 1
    }
    {
      path = substr($0, length(src) + 1)
      from = path; sub(/\/.*/, "", from)
      inc = $0; sub(/^[^"<]*["<]/, "", inc); sub(/\/.*/, "", inc)
      if (!(from in floor) || !(inc in floor) || from == inc) next
      if (floor[inc] > floor[from])
        print "src/" path "  (" inc " stands above " from ")"
      else if (floor[inc] == floor[from] && !((from ">" inc) in allowed))
        print "src/" path "  (" from " and " inc " share a floor)"
    }')
if [ -n "$hits" ]; then
  echo "a subsystem includes one above it or beside it in the stack (core < convert, list < transport < protocol < sql < dbapi, native, gateway < api):"
  echo "$hits"
  status=1
fi

if ! python3 "$root/tests/check-server-imports.py" "$root/server"; then
  status=1
fi
[ "$status" -eq 0 ] && echo "layout: src/core/ stands alone, src/api/ is included by no subsystem, every subsystem includes only its floor or those below, the server's modules import without a circle"
exit "$status"
