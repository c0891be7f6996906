#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the demo need
# (`--bench` adds the peers of the whole-process benchmarks).
# The one list of dependencies: README, .ci/run and the other scripts all call this.
set -euo pipefail
PACKAGES=(
  # build
  build-essential cmake pkg-config git ca-certificates
  clang libclang-rt-14-dev clang-format clang-tidy
  # libraries
  libpcap-dev libnats-dev libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libre2-dev libtomlplusplus-dev libcurl4-openssl-dev libssl-dev libmaxminddb-dev libarchive-dev
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
  # the Debian package and its checks (scripts/package.sh, scripts/package_test.sh)
  dpkg-dev lintian systemd
  # real peers and tools used by the tests and the demo
  nats-server nginx-light apache2 curl python3 python3-scapy tcpdump tshark iproute2 procps
  libmaxmind-db-writer-perl mmdb-bin prometheus
)
# The peers the benchmark scripts run beside the sensor (bench/capture_bench.sh,
# bench/replay_bench.sh); only with --bench, as no build or test needs them.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(httpry logswan)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
