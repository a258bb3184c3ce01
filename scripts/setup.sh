#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any further packages named as
# arguments (the fuzzing script names its compiler). Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format-14
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev libcli11-dev
  libutf8proc-dev libssl-dev libfmt-dev libgtest-dev libbenchmark-dev curl
  libhowardhinnant-date-dev tzdata  # business hours in a team's own time zone
  python3  # scripts/check-layers.sh walks the include graph with it
  # The package and its unit: CPack's Depends from dpkg-shlibdeps (which needs file), and
  # systemd-analyze and systemd-sysusers to check the unit and its account.
  dpkg-dev file systemd
  libsystemd-dev  # sd_notify: the unit is Type=notify
  # The package's manual pages are made from each program's --help; lintian checks the package.
  help2man lintian
  # The /metrics test checks the page with Prometheus's promtool and the Python client's parser.
  prometheus python3-prometheus-client
  nginx  # the scrape test puts nginx, as www-data, in front of metrics.sock
  "$@"
)
# The discovery-document test runs on Node; a Node installed from elsewhere brings its own npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
