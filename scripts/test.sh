#!/usr/bin/env bash
# Installs what is missing, builds the tests (Release) and runs the whole suite.
# Usage: scripts/test.sh [Release|Sanitize]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
type=${1:-Release}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$type"
dir="$root/build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
cd "$dir"
ctest --output-on-failure -j"$(nproc)"
