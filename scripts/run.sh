#!/usr/bin/env bash
# Installs what is missing, builds the server and the web front end (into run/web), and runs the server in the foreground on port 3018 with the local root ./run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tavikasset-native-service
mkdir -p run
if [[ ! -f run/zazidarore-native.ini ]]; then
  printf '[runtime]\nwebPort=3018\n' > run/zazidarore-native.ini
fi
./scripts/build-frontend.sh run/web
exec build/tavikasset-native-service --console --root "$PWD/run"
