#!/usr/bin/env bash
# The example parent drives a real hold against the simulated session: while its
# command runs, the panel is dark and mirrored; afterwards the level is back.
set -euo pipefail
lidgate=$1 lidgate_sim=$2 example=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export LIDGATE_SIM_WORLD=$scratch/world.json LIDGATE=$lidgate

"$lidgate_sim" reset
"$lidgate_sim" set /displays/0/brightness 0.65
"$example" --dim -- "$lidgate_sim" show > "$scratch/during.json"
grep -Eq '"brightness": 0(\.0)?,' "$scratch/during.json" || { echo "the backlight was not held at zero"; exit 1; }
grep -q '"mirrors": 2,' "$scratch/during.json" || { echo "the panel did not mirror the monitor"; exit 1; }
"$lidgate_sim" show | grep -q '"brightness": 0.65,' || { echo "the level was not written back"; exit 1; }
"$lidgate_sim" show | grep -q '"mirrors": 2,' && { echo "the mirroring outlived the hold"; exit 1; }
echo "1 passed, 0 failed"
