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
# or Ninja's "[12/80] ..."), without the "Built target" roll-call of a build at rest.
show_build_progress() {
  grep --line-buffered -E '^\[ *[0-9]+(%|/[0-9]+)\] (Building|Linking)' >&2 || true
}

# Runs a test preset's tests, as many at once as there are cores.
test_preset() {
  local preset=$1
  shift
  (cd "$root" && ctest --preset "$preset" --parallel "$jobs" "$@")
}
