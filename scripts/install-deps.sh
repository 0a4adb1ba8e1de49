#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, if any is
# missing. Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost-dev libboost-system-dev nlohmann-json3-dev
  libxmlrpc-c++8-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 procps
  clang clang-format libclang-rt-dev wrk
  libsystemd-dev systemd dpkg-dev file fakeroot strace tmux lintian man-db
  chromium
  python3-prometheus-client prometheus util-linux
  python3-pymodbus python3-serial-asyncio mbpoll
  mawk
  nodejs tshark
)
# Debian's npm depends on Debian's nodejs; a machine whose nodejs package
# brings its own npm (as NodeSource's does) cannot take it, and needs none.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
