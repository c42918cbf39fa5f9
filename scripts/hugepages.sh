#!/usr/bin/env bash
# Runs a command with N more hugepages (of the default size, 2 MiB here) reserved, and takes them
# back when the command ends.
#
# vm.nr_hugepages is host-wide: no namespace separates it, and other test runs on the host may be
# changing it too. Every change is therefore an increment or decrement made under a host-wide
# lock (in /dev/shm, which the sandbox does not make private), so concurrent users add and remove
# their own pages without undoing each other's; the old value is back once all of them are done.
# A command killed together with this script (SIGKILL) leaves its pages reserved.
# Usage: scripts/hugepages.sh reserve N CMD [ARG...]
set -euo pipefail

if [[ ${1:-} != reserve || $# -lt 3 || ! ${2:-} =~ ^[0-9]+$ ]]; then
  echo "usage: $0 reserve N CMD [ARG...]" >&2
  exit 2
fi
pages=$2
shift 2

knob=/proc/sys/vm/nr_hugepages
exec 9>>/dev/shm/vorn-hugepages.lock

flock 9
before=$(<"$knob")
echo $((before + pages)) >"$knob" 2>/dev/null || true
after=$(<"$knob")
if ((after < before + pages)); then
  echo "$before" >"$knob" 2>/dev/null || true
  flock -u 9
  echo "hugepages.sh: could not reserve $pages hugepages (nr_hugepages $before -> $after)" >&2
  exit 1
fi
flock -u 9

release() {
  flock 9
  local now
  now=$(<"$knob")
  echo $((now > pages ? now - pages : 0)) >"$knob"
  flock -u 9
}
trap release EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

status=0
"$@" 9>&- || status=$?
exit "$status"
