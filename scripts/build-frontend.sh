#!/usr/bin/env bash
# Builds the web front end into the given folder (an installation root's web/). Installs the locked npm
# packages first when they are missing or older than the lock file; skips the build when the folder is newer
# than every source of the front end.
set -euo pipefail
out=$(realpath -m "${1:?usage: build-frontend.sh OUTPUT_DIR}")
cd "$(dirname "$0")/../frontend"

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

if [[ -f "$out/index.html" ]] &&
  [[ -z "$(find src index.html package-lock.json vite.config.ts -newer "$out/index.html" -print -quit)" ]]; then
  exit 0
fi
npx vite build --outDir "$out" --emptyOutDir --logLevel warn
