#!/usr/bin/env bash
# Builds the Debian package with CPack into OUT_DIR (emptied first), for the package tests.
#   package_build.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
debs=("$out"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "expected one .deb in $out"; ls -l "$out"; exit 1; }
echo "built ${debs[0]}"
