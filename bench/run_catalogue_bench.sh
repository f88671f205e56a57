#!/bin/sh
# Catalogue load + change + save: this daemon's code against Python's json module, side by side.
#
#   bench/run_catalogue_bench.sh [build dir] [catalogue_bench options]
#
# Builds catalogue_bench in the build directory (default: build-bench, configured as Release when
# it does not exist yet) and runs it; options such as --objects 60000 --runs 3 are passed on.
set -eu
case "${1:-}" in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
esac
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-bench"}
[ $# -gt 0 ] && shift
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target catalogue_bench -j2 >/dev/null
command -v python3 >/dev/null || { echo "python3 is needed for the comparison" >&2; exit 1; }
echo "python: $(python3 --version 2>&1), compiler build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")"
exec "$build/bench/catalogue_bench" "$@"
