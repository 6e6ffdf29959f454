#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Vantor need.
# Only packages that are missing are installed, so a second run costs a few
# dpkg look-ups and no network.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config ccache clang clang-format lld
  # agent
  libsqlite3-dev sqlite3 libpugixml-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev libcli11-dev libtomlplusplus-dev libsystemd-dev
  libcrypt-dev prometheus-cpp-dev libc-ares-dev
  # console
  qt6-base-dev qt6-charts-dev qt6-svg-dev qtkeychain-qt6-dev libqt6opengl6-dev libgl-dev
  libxkbcommon-dev libvulkan-dev
  fonts-dejavu-core
  # tests, benchmarks and packaging
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-aiosmtpd python3-yaml openssl
  iperf3 iputils-ping curl iproute2 procps dpkg-dev file systemd help2man poppler-utils
  # the fault lab: NAT and faults in its routers, a DNS server on its Internet side
  nftables dnsmasq-base
  # the README's discovery example
  netcat-openbsd
  # promtool checks the Prometheus rules and the Grafana dashboard
  prometheus
  # the agent's page: xmllint reads it in unit tests, a headless browser in the browser test
  libxml2-utils chromium chromium-driver
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
