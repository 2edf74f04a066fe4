# Sourced by the scripts that build: the build trees are CMakePresets.json's presets
# (their flags are there); what the presets cannot say is here, once: how many jobs,
# and when a build tree must be configured again.

# shellcheck shell=bash
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# The build tree of a configure preset, as its binaryDir in CMakePresets.json says,
# unless a caller names another.
preset_tree() {
  local preset=$1
  case "$preset" in
    default) echo "$root/build" ;;
    *) echo "$root/build-$preset" ;;
  esac
}

# Configures a preset's build tree, every time: it takes half a second when nothing
# changed, and a tool installed since the last run, which CMake cached as not found,
# is found now. A configure that fails over an existing cache (left by a failed
# configure, a moved checkout, another compiler) is tried once more from a fresh
# cache; the reason printed is the last attempt's.
configure_preset() {
  local preset=$1 tree=${2:-$(preset_tree "$1")} log
  log=$(mktemp)
  if (cd "$root" && cmake --preset "$preset" -B "$tree") >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  if [[ -f "$tree/CMakeCache.txt" ]]; then
    echo "configuring $tree failed; configuring it again from a fresh cache" >&2
    rm -rf "$tree/CMakeCache.txt" "$tree/CMakeFiles"
    if (cd "$root" && cmake --preset "$preset" -B "$tree") >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
  fi
  cat "$log" >&2
  rm -f "$log"
  echo "configuring $tree with the preset $preset failed" >&2
  return 1
}

# Builds a build preset (its configure preset's tree, its targets). Presets are read
# from the working directory, hence the cd. What it compiles and links is shown on
# standard error as it goes, since a build from scratch takes minutes and a silent
# one looks hung; a build with nothing to do shows nothing, and standard output stays
# the tool's (./run list --json | ...). The compiler's messages come through as ever.
build_preset() {
  (cd "$root" && cmake --build --preset "$1" --parallel "$jobs") | show_build_progress
}

# The build's own lines that say what it is doing ("[ 42%] Building CXX object ...",
# or Ninja's "[12/80] ..."), without the "Built target" roll-call of a build at rest;
# and, while no such line comes for a while (a large file compiling on a busy
# machine), a line every 10 s that says it still works, so that no build stays silent.
show_build_progress() {
  local line pending="" status started=$SECONDS
  while :; do
    if IFS= read -r -t 10 line; then
      line=$pending$line
      pending=""
      if [[ $line =~ ^\[\ *[0-9]+(%|/[0-9]+)\]\ (Building|Linking) ]]; then
        printf '%s\n' "$line" >&2
      fi
    else
      status=$?
      ((status > 128)) || break
      pending+=$line
      printf '    ... still building (%s so far)\n' "$(minutes_and_seconds $((SECONDS - started)))" >&2
    fi
  done
}

# "75 s" as "1 min 15 s".
minutes_and_seconds() {
  local seconds=$1
  if ((seconds >= 60)); then
    echo "$((seconds / 60)) min $((seconds % 60)) s"
  else
    echo "$seconds s"
  fi
}

# Runs a test preset's tests, as many at once as there are cores, and then says why
# each skipped test was skipped.
test_preset() {
  local preset=$1 status=0 tree summary scratch
  shift
  case "$preset" in
    soak) tree=$(preset_tree default) ;;
    *) tree=$(preset_tree "$preset") ;;
  esac
  summary=$(mktemp)
  scratch=$(memory_scratch_folder)
  (cd "$root" && TMPDIR=${scratch:-${TMPDIR:-/tmp}} ctest --preset "$preset" --parallel "$jobs" "$@") |
    tee "$summary" || status=$?
  show_skip_reasons "$summary" "$tree/Testing/Temporary/LastTest.log"
  rm -rf "$summary" ${scratch:+"$scratch"}
  return "$status"
}

# A folder for the tests' scratch files in memory (/dev/shm), or nothing where there
# is none that runs programs. The tool makes its record of what it changed durable
# with fsync, which on a disk waits milliseconds each time, and the suite's runs of
# the tool write it thousands of times: in memory the same calls cost nothing, and
# the tests check the same. Open to all, as /tmp is, since some tests run as another
# user.
memory_scratch_folder() {
  local folder
  [[ -d /dev/shm && -w /dev/shm ]] || return 0
  if command -v findmnt >/dev/null 2>&1; then
    [[ ",$(findmnt -no OPTIONS --target /dev/shm 2>/dev/null)," != *,noexec,* ]] || return 0
  fi
  folder=$(mktemp -d /dev/shm/lidgate-tests.XXXXXX 2>/dev/null) || return 0
  chmod 1777 "$folder"
  echo "$folder"
}

# CTest names a test it skipped ("  12 - Name (Skipped)" at the end of its run), but
# not why: a skipped test here says why in its first line of output, which CTest's
# log of the run (LastTest.log) keeps.
show_skip_reasons() {
  local summary=$1 log=$2 name reason
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary" | while IFS= read -r name; do
    reason=$(awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); here = ($0 == name); next }
      here && /^<end of output>$/ { exit }
      here && seen_rule && NF > 0 { print; exit }
      here && /^Output:$/ { output = 1; next }
      here && output && /^-+$/ { seen_rule = 1 }
    ' "$log" 2>/dev/null)
    reason=${reason#SKIPPED: }
    echo "Skipped: $name: ${reason:-(it gave no reason)}"
  done
}
