#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # libraries the program links
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libbrotli-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libopenh264-dev libopus-dev
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxtst-dev libxi-dev libxcb1-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-shm0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
  xvfb xauth xserver-xephyr x11-xserver-utils xdotool x11-utils xclip xsettingsd
  chromium ghostscript coturn iproute2 nftables iptables libnetfilter-queue-dev ffmpeg gstreamer1.0-tools
  webkit2gtk-driver dbus-x11 minisign libatspi2.0-dev at-spi2-core
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # the formatting check (scripts/check-format.sh)
  clang-format-14
  # the PDF conversions and their tests: LibreOffice without its GUI, pdfinfo/pdftotext
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui poppler-utils
  fonts-dejavu-core unzip
)

need=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
# Node.js: the machine image may carry its own build of node with npm; only install Debian's when none is there.
command -v node >/dev/null 2>&1 || need+=(nodejs)
command -v npm >/dev/null 2>&1 || need+=(npm)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ "${#need[@]}" -gt 0 ]; then
  echo "install-deps: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# npm packages: the web UI, the Node test peers and the messaging host, each from its lock file.
for dir in ui tests/peers wa-host; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
echo "install-deps: done"
