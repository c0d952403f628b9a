#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: asks apt only for what is missing, and updates the package lists once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  clang libblocksruntime-dev python3
  libgtest-dev libgmock-dev
  libplist-dev libplist++-dev
  libcli11-dev
  juce-modules-source libpng-dev libjpeg-dev
  fonts-dejavu-core fonts-urw-base35
  xvfb xauth xdotool x11-utils imagemagick openbox libx11-dev libxtst-dev
  valgrind
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
