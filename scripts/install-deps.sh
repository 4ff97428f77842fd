#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; does nothing when all are present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git ca-certificates
  libsqlite3-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev wrk sqlite3 curl clang-tidy
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# The front end's toolchain: any Node 18 or newer will do (Debian's own, or one installed otherwise), so these
# go by the commands rather than by the package names.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
# The browser tests drive Debian's chromium; without it they are skipped, so failing to install it is no error.
# A CJK font makes the screenshots of the Chinese pages readable.
browser=()
command -v chromium >/dev/null 2>&1 || browser+=(chromium)
[[ $(dpkg-query -W -f='${Status}' fonts-wqy-microhei 2>/dev/null || true) == "install ok installed" ]] ||
  browser+=(fonts-wqy-microhei)

if [[ ${#missing[@]} -eq 0 && ${#browser[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -y
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [[ ${#browser[@]} -gt 0 ]]; then
  echo "Installing: ${browser[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${browser[@]}" ||
    echo "${browser[*]} could not be installed: without chromium the browser tests are skipped" >&2
fi
