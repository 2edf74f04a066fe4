#!/usr/bin/env bash
# The README's table of the world's keys is, line for line, what `lidgate-sim keys`
# prints, so that neither says less than the simulator reads.
#   check_keys_in_readme.sh LIDGATE_SIM README
set -euo pipefail
table=$(LIDGATE_SIM_WORLD=/nonexistent/world.json "$1" keys)
readme=$(<"$2")
if [[ "$readme" != *"$table"* ]]; then
  echo "$2 does not hold the table that \`lidgate-sim keys\` prints; put this in its place:" >&2
  echo "$table" >&2
  exit 1
fi
echo "$2 holds the $(($(wc -l <<<"$table") - 2)) rows of \`lidgate-sim keys\`"
