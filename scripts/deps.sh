#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Sourced by run.sh and test.sh; needs root (or sudo) only when something must be installed.
set -euo pipefail

TAVELK_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  fonts-liberation2
  xvfb xauth x11-utils xdotool imagemagick openbox
  nginx-light tinyproxy curl
  libssl-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  librsvg2-bin desktop-file-utils
  fusefat dosfstools
)

# The Windows build: mingw-w64's posix-thread compilers (the win32-thread ones
# have no std::thread) and wine to run what they build; openssl and python3
# make and serve the certificates of its TLS tests. zlib for --compressed (Debian
# has no brotli or zstd built for mingw-w64: that build goes without them).
TAVELK_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  wine64
  openssl python3
)

tavelk_install_deps() {
  tavelk_install_packages "${TAVELK_PACKAGES[@]}"
}

tavelk_install_windows_deps() {
  tavelk_install_packages "${TAVELK_WINDOWS_PACKAGES[@]}"
}

tavelk_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
