#!/usr/bin/env bash
# Runs a command with N more hugepages (of the default size, 2 MiB here) reserved, and takes them
# back when the command ends.
#
# vm.nr_hugepages is host-wide: no namespace separates it, and other test runs on the host may be
# changing it too. Every change is therefore an increment or decrement made under a host-wide
# lock (in /dev/shm, which the sandbox does not make private), so concurrent users add and remove
# their own pages without undoing each other's; the old value is back once all of them are done.
#
# Each reservation is also written down in a file of its own under /dev/shm/vorn-hugepages.d,
# flock'ed by this script for as long as the reservation lives. A run killed with SIGKILL leaves
# its file unlocked; the next run takes such pages back before reserving its own, so a killed
# run does not shrink the memory of every later one.
#
# When the kernel cannot find the pages even after compacting memory, the script exits with 77
# without running the command: ctest reports such a test as skipped for want of hugepages.
#
# With --gather TOOL (tests/hugepages/hugepage_gather), the script reserves up to twice the pages,
# as far as the host has the memory, and lets TOOL keep the N pages that lie in the longest
# physically contiguous runs: kwbuf needs neighbouring pages, and on a host whose memory has been
# in use for a while freshly reserved 2 MiB pages are mostly scattered.
# Usage: scripts/hugepages.sh reserve [--gather TOOL] N CMD [ARG...]
set -euo pipefail

usage() {
  echo "usage: $0 reserve [--gather TOOL] N CMD [ARG...]" >&2
  exit 2
}
[[ ${1:-} == reserve ]] || usage
shift
gather=
if [[ ${1:-} == --gather ]]; then
  [[ -x ${2:-} ]] || usage
  gather=$2
  shift 2
fi
[[ $# -ge 2 && $1 =~ ^[0-9]+$ ]] || usage
pages=$1
shift

readonly no_hugepages_status=77
knob=/proc/sys/vm/nr_hugepages
ledger=/dev/shm/vorn-hugepages.d
exec 9>>/dev/shm/vorn-hugepages.lock
mkdir -p "$ledger"

# Lowers nr_hugepages by $1 pages, never below 0. Call with lock 9 held.
give_back() {
  local now
  now=$(<"$knob")
  echo $((now > $1 ? now - $1 : 0)) >"$knob"
}

# Takes back the pages of reservations whose owner is gone (its entry no longer locked). Call
# with lock 9 held.
reclaim_abandoned() {
  local entry
  for entry in "$ledger"/*; do
    [[ -f $entry ]] || continue
    if flock -n "$entry" true; then
      give_back "$(<"$entry")"
      rm -f "$entry"
    fi
  done
}

# Tries to raise nr_hugepages by $1 pages; on success prints nothing and returns 0. Call with lock
# 9 held.
try_reserve() {
  local before after
  before=$(<"$knob")
  echo $((before + $1)) >"$knob" 2>/dev/null || true
  after=$(<"$knob")
  if ((after < before + $1)); then
    echo "$before" >"$knob" 2>/dev/null || true
    shortfall="nr_hugepages $before -> $after of $((before + $1))"
    return 1
  fi
}

# Reserves $pages pages gathered into contiguous runs by $gather, out of as many more as the host
# can give of N, N/2 or N/4; returns 1 (nothing reserved) when it cannot give even N/4 more. Call
# with lock 9 held.
try_reserve_gathered() {
  local extra
  for extra in "$pages" $((pages / 2)) $((pages / 4)); do
    if try_reserve $((pages + extra)); then
      # The tool gives the extra pages back itself when it succeeds.
      "$gather" "$pages" "$extra" 8<&- 9>&- || give_back "$extra"
      return 0
    fi
  done
  return 1
}

# One attempt at the reservation: gathered when a tool was given, else plain.
try_reserve_requested() {
  if [[ -n $gather ]]; then
    try_reserve_gathered
  else
    try_reserve "$pages"
  fi
}

flock 9
reclaim_abandoned
entry=$(mktemp "$ledger/reservation.XXXXXX")
echo "$pages" >"$entry"
exec 8<"$entry"
flock 8
shortfall=
if ! try_reserve_requested; then
  # The free memory is there but fragmented or held by the page cache: compact and retry once,
  # gathered if asked, and at last plain (scattered pages serve most users).
  sync
  echo 1 >/proc/sys/vm/drop_caches 2>/dev/null || true
  echo 1 >/proc/sys/vm/compact_memory 2>/dev/null || true
  if ! try_reserve_requested && ! try_reserve "$pages"; then
    rm -f "$entry"
    flock -u 9
    echo "hugepages.sh: could not reserve $pages hugepages ($shortfall); not running $1" >&2
    exit "$no_hugepages_status"
  fi
fi
flock -u 9

release() {
  flock 9
  give_back "$pages"
  rm -f "$entry"
  flock -u 9
}
trap release EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

status=0
"$@" 8<&- 9>&- || status=$?
exit "$status"
