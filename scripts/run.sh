#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the daemon and starts it on 127.0.0.1:5555.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/src/bin/engine/engine
