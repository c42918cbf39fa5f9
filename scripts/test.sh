#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite inside the sandbox.
#   scripts/test.sh            RelWithDebInfo build
#   scripts/test.sh --asan     the same suite on the ASan + UBSan build
#   scripts/test.sh --tsan     the same suite on the TSan build
# Extra arguments after -- go to ctest (for example -R config).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_args=()
while (($#)); do
  case "$1" in
    --asan|--tsan|--debug|--no-pch) build_args+=("$1") ;;
    --) shift; break ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

"$root/scripts/install-deps.sh"
# The build's progress goes to standard error (the CI log shows where the time goes); its last
# line on standard output names the build directory.
build_dir=$("$root/scripts/build.sh" "${build_args[@]}" | tee /dev/stderr | tail -n 1)

jobs=${VORN_TEST_JOBS:-$(nproc)}
cd "$build_dir"
"$root/scripts/sandbox.sh" ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
