#!/bin/sh
# Installs the build into a throw-away prefix and builds a program outside the
# tree against that copy, twice: with pkg-config alone, and as a CMake project
# with find_package(pantucore). Both programs must run as a user runs them:
# without LD_LIBRARY_PATH or any other environment variable.
set -eu
unset LD_LIBRARY_PATH
build="$1"
source="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
# The release is written once, in the project() line; the installed names
# must follow it.
release=$(sed -n 's/^project(pantucore VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
major=${release%%.*}
[ -n "$release" ] || { echo "no release number in $source/CMakeLists.txt"; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name pantucore.pc)")
libdir=$(pkg-config --variable=libdir pantucore)
for f in "$libdir/libpantucore.so.$release" "$libdir/libpantucore.so.$major" "$libdir/libpantucore.so" \
         "$libdir/libvarnconnect.so" "$prefix/include/pantucore.h" \
         "$libdir/cmake/pantucore/pantucoreConfig.cmake" "$libdir/cmake/pantucore/pantucoreConfigVersion.cmake"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
soname=$(objdump -p "$libdir/libpantucore.so.$release" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libpantucore.so.$major" ] || { echo "SONAME is '$soname', not libpantucore.so.$major"; exit 1; }
[ "$(pkg-config --modversion pantucore)" = "$release" ] || { echo "pkg-config version is wrong"; exit 1; }

# pkg-config alone.
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/with-pkg-config" "$source/examples/installed/main.cpp" $(pkg-config --cflags --libs pantucore)
# The prefix is not one the loader searches: the pkg-config file's Libs
# carry the rpath that finds the library.
pkg-config --libs pantucore | grep -q -- "-Wl,-rpath,$libdir" ||
  { echo "pkg-config Libs lack the rpath to $libdir: $(pkg-config --libs pantucore)"; exit 1; }
"$work/with-pkg-config"

# A CMake project that finds the installed package.
cmake -S "$source/examples/installed" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log"
cmake --build "$work/cmake-build" > "$work/cmake-build.log"
"$work/cmake-build/installed_example"
echo "install: libraries, header, pkg-config and CMake package work from $prefix"
