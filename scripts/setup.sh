#!/usr/bin/env bash
# Installs the Debian packages the project needs to build and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libpcap-dev libssl-dev libcurl4-openssl-dev libre2-dev zlib1g-dev libsnappy-dev libzstd-dev
  nlohmann-json3-dev libfmt-dev googletest libgtest-dev libbenchmark-dev
  golang-go
  libcpp-httplib-dev tinyproxy microsocks ca-certificates openssl
  libgoogle-perftools-dev
  dpkg-dev
  chromium
  libncurses-dev tmux
  libbpf-dev bpftool clang
  python3-pymongo python3-snappy python3-zstandard
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
