#!/usr/bin/env bash
# Runs a command in private mount and network namespaces, so that tests and the demo touch no
# host port, file or interface:
#   - loopback up, and a veth pair 198.18.0.1/24 <-> 198.18.0.2/24 (two addresses that routing
#     tables and address lookups see as separate hosts), made by netns-run.sh;
#   - private tmpfs on /tmp, /var/tmp and /var/run; hugetlbfs on /dev/hugepages;
#   - /etc/vorn is a private, empty temporary directory (an overlay keeps /etc itself untouched).
# Setting the namespaces up needs root: a user's call goes through sudo. Started through sudo,
# the command itself then runs as the invoking user (SUDO_UID, SUDO_GID), who owns the private
# directories above; only root's own calls run the command as root.
# Usage: scripts/sandbox.sh CMD [ARG...]
set -euo pipefail

if [[ -z ${VORN_SANDBOX_INSIDE:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    exec sudo -E "$0" "$@"
  fi
  exec unshare --mount --propagation private env VORN_SANDBOX_INSIDE=1 \
    "$(dirname "$0")/netns-run.sh" "$0" "$@"
fi

# The source tree and the working directory stay visible even when they lie below /tmp or
# /var/tmp (a CI clone there): hold them open, then bind them back over the private tmpfs.
# Parents first: a directory bound brings everything below it along, while a directory made for
# a deeper bind would hide the rest of its parent.
root=$(cd "$(dirname "$0")/.." && pwd -P)
cwd=$(pwd -P)
keep=("$root")
if [[ $root == "$cwd"/* ]]; then
  keep=("$cwd" "$root")
elif [[ $cwd != "$root" && $cwd != "$root"/* ]]; then
  keep+=("$cwd")
fi
fd=20
for path in "${keep[@]}"; do eval "exec $fd<\"\$path\""; fd=$((fd + 1)); done

for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 vorn-tmp "$d"; done

fd=20
for path in "${keep[@]}"; do
  if [[ ! -d $path ]]; then
    mkdir -p "$path"
    mount --no-canonicalize --bind "/proc/self/fd/$fd" "$path"
  fi
  eval "exec $fd<&-"
  fd=$((fd + 1))
done
cd "$cwd"

# The overlay's upper layer lives in the private /tmp, so it vanishes with the namespace.
scratch=/tmp/.vorn-sandbox-etc
mkdir -p "$scratch/upper" "$scratch/work"
mount -t overlay vorn-etc -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
mkdir -p /etc/vorn
mount -t tmpfs -o mode=0755 vorn-etc-vorn /etc/vorn

mount -t tmpfs -o mode=0755 vorn-run "$(readlink -f /var/run)"
private_dirs=(/etc/vorn "$(readlink -f /var/run)")
mkdir -p /dev/hugepages
if mount -t hugetlbfs vorn-huge /dev/hugepages 2>/dev/null; then
  private_dirs+=(/dev/hugepages)
fi

unset VORN_SANDBOX_INSIDE

# Started through sudo: the set-up is done, the command runs as the user who asked for it (when
# that user may write the working directory, as a build directory of their own; else as root,
# with a warning). The private directories become theirs.
if [[ -n ${SUDO_UID:-} && ${SUDO_UID} != 0 ]]; then
  as_user=(setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}" --init-groups)
  if "${as_user[@]}" test -w "$cwd"; then
    chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "${private_dirs[@]}"
    home=$(getent passwd "$SUDO_UID" | cut -d: -f6)
    exec env HOME="${home:-$HOME}" USER="${SUDO_USER:-$USER}" LOGNAME="${SUDO_USER:-$USER}" \
      "${as_user[@]}" -- "$@"
  fi
  echo "sandbox.sh: $cwd is not writable by uid $SUDO_UID: the command runs as root" >&2
fi
exec "$@"
