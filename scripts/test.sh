#!/usr/bin/env bash
# Builds everything from nothing in build/<preset> and runs every test through CTest.
#   scripts/test.sh            the default build (RelWithDebInfo, -Werror)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
#   scripts/test.sh portable   the portable twins of the foreign seams (no private layout read)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
