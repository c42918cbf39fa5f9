#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a private copy of its seed corpus.
# Usage: run-fuzz.sh FUZZER CORPUS_DIR SECONDS
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
if [[ -d $corpus ]]; then cp -r "$corpus/." "$work/corpus/"; fi
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work/corpus"
