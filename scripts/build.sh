#!/usr/bin/env bash
# Configures and builds vorn with CMake and Ninja.
#   scripts/build.sh            RelWithDebInfo into build/
#   scripts/build.sh --asan     ASan + UBSan into build-asan/
#   scripts/build.sh --tsan     TSan into build-tsan/
#   scripts/build.sh --debug    Debug into build-debug/
# Further arguments after -- go to the build tool (for example a target name).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

dir=build
type=RelWithDebInfo
sanitize=""
while (($#)); do
  case "$1" in
    --asan) dir=build-asan; sanitize=address ;;
    --tsan) dir=build-tsan; sanitize=thread ;;
    --debug) dir=build-debug; type=Debug ;;
    --) shift; break ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

cmake -S "$root" -B "$root/$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$type" -DVORN_SANITIZE="$sanitize" >/dev/null
jobs=${VORN_BUILD_JOBS:-$(nproc)}
cmake --build "$root/$dir" -j "$jobs" -- "$@"
echo "$root/$dir"
