#!/bin/sh
# Checks the dynamic symbol table of the shared library: the C symbols must be
# exactly the 21 pantucore_ functions, and every C++ symbol must belong to the
# public classes in namespace pantu.
set -eu
lib="$1"
expected="pantucore_createConnection pantucore_createVARN pantucore_decrementReferenceCount
pantucore_deleteObject pantucore_executeDBAPI pantucore_executeDBAPI_dataRowLength
pantucore_executeDBAPI_fetchvalue pantucore_executeNative pantucore_executeVARNConnection
pantucore_executeVARNList pantucore_executeVARNReference pantucore_getCoreOption pantucore_getLastError
pantucore_getMajorVersion pantucore_getMinorVersion pantucore_getPatchVersion pantucore_incrementReferenceCount
pantucore_removeVARNObject pantucore_setCoreOption pantucore_startGatewayServer pantucore_writeRedirectedOutput"
want=$(echo $expected | tr ' ' '\n' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_Z' | sort)
if [ "$want" != "$have" ]; then
  echo "C symbols differ from the 21 exported functions:"
  work=$(mktemp -d)
  echo "$want" > "$work/want"; echo "$have" > "$work/have"
  diff "$work/want" "$work/have" || true
  rm -rf "$work"
  exit 1
fi
stray=$(nm -D --defined-only -C "$lib" | awk '$3 ~ /^_Z/ || 1' | cut -d' ' -f3- | grep -v '^pantucore_' \
        | grep -v -E '^(pantu::|typeinfo for pantu::|typeinfo name for pantu::|vtable for pantu::)' || true)
if [ -n "$stray" ]; then
  echo "symbols outside the public interface are exported:"
  echo "$stray"
  exit 1
fi
echo "exports: 21 C functions and the public classes"
