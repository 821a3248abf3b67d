#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program on its bundled "tarvo" folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DTARVO_BUILD_TESTS=OFF
exec "$top/build/dist/tarvo-pondrel"
