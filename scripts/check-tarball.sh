#!/usr/bin/env bash
# Builds and tests a source tarball made by `git archive` of HEAD, the way a
# distribution builds from a release tarball: no .git, no generated file.
# Run by hand (it is a whole second build): scripts/check-tarball.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(pantucore VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
tarball="$work/pantucore-$version.tar.gz"
git -C "$root" archive --format=tar.gz --prefix="pantucore-$version/" -o "$tarball" HEAD
tar -xzf "$tarball" -C "$work"
src="$work/pantucore-$version"
"$src/scripts/install-deps.sh"
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANTU_FUZZ=OFF -DPANTU_BENCH=OFF
cmake --build "$work/build" -j"$(nproc)"
cmake --build "$work/build" --target docs
(cd "$work/build" && ctest --output-on-failure -j"$(nproc)" --timeout 900)
echo "the tarball $(basename "$tarball") builds and passes its tests"
