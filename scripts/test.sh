#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DTARVO_BUILD_TESTS=ON
cd "$top/build"
ctest --output-on-failure --timeout 600 -j2
