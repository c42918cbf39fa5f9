#!/usr/bin/env bash
# Runs a command in a network namespace of its own: loopback up and the veth pair
# 198.18.0.1/24 <-> 198.18.0.2/24, so that two test programs never share a port.
# ctest runs every test program through it; scripts/sandbox.sh uses it for the whole sandbox.
# A user who may not make a network namespace gets one inside a user namespace of its own, in
# which the command runs as root of that namespace only (so it may also make mount namespaces,
# as the tests that bind a private /etc/vorn do). Where neither is permitted, the command runs as
# it is.
# Usage: netns-run.sh CMD [ARG...]
set -euo pipefail

if [[ -z ${VORN_NETNS_INSIDE:-} ]]; then
  if unshare --net true 2>/dev/null; then
    exec unshare --net env VORN_NETNS_INSIDE=1 "$0" "$@"
  fi
  if unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net env VORN_NETNS_INSIDE=1 "$0" "$@"
  fi
  exec "$@"
fi
unset VORN_NETNS_INSIDE

ip link set lo up
ip link add vorn0 type veth peer name vorn1
ip addr add 198.18.0.1/24 dev vorn0
ip addr add 198.18.0.2/24 dev vorn1
ip link set vorn0 up
ip link set vorn1 up
exec "$@"
