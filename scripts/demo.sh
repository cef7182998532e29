#!/usr/bin/env bash
# Builds brisend. The local platform demo is wired in once the server binary exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "built; the local platform demo is not wired in yet"
