#!/usr/bin/env bash
# Configures and builds vorn with CMake and Ninja.
#   scripts/build.sh            RelWithDebInfo into build/
#   scripts/build.sh --asan     ASan + UBSan into build-asan/
#   scripts/build.sh --tsan     TSan into build-tsan/
#   scripts/build.sh --debug    Debug into build-debug/
#   scripts/build.sh --no-pch   RelWithDebInfo without precompiled headers into build-nopch/
#                               (shows a file that compiles only thanks to a force-included header)
# Further arguments after -- go to the build tool (for example a target name).
# With CI=true in the environment the build keeps line tables only (VORN_DEBUG_INFO=lines):
# backtraces and sanitizer reports still name files and lines, and a cold build is faster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

dir=build
type=RelWithDebInfo
sanitize=""
pch=ON
debug_info=full
if [[ ${CI:-} == true ]]; then
  debug_info=lines
fi
while (($#)); do
  case "$1" in
    --asan) dir=build-asan; sanitize=address ;;
    --tsan) dir=build-tsan; sanitize=thread ;;
    --debug) dir=build-debug; type=Debug ;;
    --no-pch) dir=build-nopch; pch=OFF ;;
    --) shift; break ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

cmake -S "$root" -B "$root/$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$type" -DVORN_SANITIZE="$sanitize" -DVORN_PCH="$pch" \
  -DVORN_DEBUG_INFO="$debug_info" >/dev/null
jobs=${VORN_BUILD_JOBS:-$(nproc)}
cmake --build "$root/$dir" -j "$jobs" -- "$@"
echo "$root/$dir"
