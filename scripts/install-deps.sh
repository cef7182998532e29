#!/usr/bin/env bash
# Installs everything brisend needs to build, test and run the local platform on Debian bookworm.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libboost-stacktrace1.81-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libhiredis-dev librdkafka-dev
  libmariadb-dev protobuf-compiler libprotobuf-dev prometheus-cpp-dev libcurl4-openssl-dev
  libssl-dev zlib1g-dev uuid-dev libre2-dev libpugixml-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev
  redis-server mariadb-server mariadb-client
  python3 python3-websockets openssl curl procps iproute2 util-linux tzdata
  wrk nginx-light linux-perf
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Never pull libboost-dev/libboost-all-dev (1.74): they conflict with 1.81.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
