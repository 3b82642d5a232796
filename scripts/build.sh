#!/usr/bin/env bash
# Configures and builds the project into build/<type> (default Release).
# Usage: scripts/build.sh [Release|Debug|Sanitize|Threads] [targets...]
#
# A Release build is optimised with a profile of the agent's own work
# (profile-guided optimisation): an instrumented agent is built in
# build/pgo-train and run by scripts/pgo_train.sh on generated captures and
# the driver recordings (again whenever that agent or the training changed),
# and build/release is compiled with what those runs measured, into
# build/pgo-profile. Code the training does not run is optimised as it would
# be without a profile.
# QV_PGO=0 builds without a profile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
type=${1:-Release}
shift || true
dir="$root/build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
profile=(-DQV_PROFILE=)
if [ "$type" = Release ] && [ "${QV_PGO:-1}" != 0 ]; then
  train="$root/build/pgo-train"
  prof="$root/build/pgo-profile"
  cmake -S "$root" -B "$train" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
    -DQV_PROFILE=generate -DQV_PROFILE_DIR="$prof" >/dev/null
  cmake --build "$train" --target qv-mongo-query gen_capture
  # A changed source is compiled again with the new profile; a changed
  # training changes every profile, so then everything is compiled again.
  if [ -f "$prof/trained" ] && [ "$root/scripts/pgo_train.sh" -nt "$prof/trained" ] &&
    [ -d "$dir" ]; then
    find "$dir" -name '*.o' -delete
  fi
  if [ ! -f "$prof/trained" ] || [ "$train/qv-mongo-query" -nt "$prof/trained" ] ||
    [ "$root/scripts/pgo_train.sh" -nt "$prof/trained" ]; then
    "$root/scripts/pgo_train.sh" "$train" "$prof"
  fi
  profile=(-DQV_PROFILE=use -DQV_PROFILE_DIR="$prof")
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${profile[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
