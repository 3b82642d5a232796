#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it.
# Without arguments it shows the option listing with current values;
# any arguments are passed to qv-mongo-query as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" Release qv-mongo-query
bin="$root/build/release/qv-mongo-query"
if [ $# -eq 0 ]; then
  exec "$bin" --help
fi
exec "$bin" "$@"
