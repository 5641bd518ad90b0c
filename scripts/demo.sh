#!/usr/bin/env bash
# Sets everything up and runs the vantorix-sim demo on the built-in sample disc.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build/vantorix-sim demo
