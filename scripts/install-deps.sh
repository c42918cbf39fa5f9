#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are skipped, and apt is not touched when all are there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev llvm lld
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libgflags-dev
  libboost1.81-all-dev libboost-json1.81-dev
  libisal-dev
  libfmt-dev
  libcuckoo-dev
  libconfig-dev
  libpcap-dev
  libnuma-dev
  libdpdk-dev
  libibverbs-dev librdmacm-dev
  libgoogle-perftools-dev
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps
  iputils-ping nftables ethtool tcpdump
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
