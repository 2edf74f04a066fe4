#!/bin/sh
# Compiles the Mac's system services (platform/system_macos.cpp, and the POSIX code it
# shares with the simulator) against Apple's own headers, for both slices of the universal build and with the tool's warnings as
# errors: they call what only a Mac declares, so no Linux compiler can check them.
# Skipped, and saying so, where there is no SDK folder or no clang.
#   check_macos_services.sh SOURCE_DIR SDK
set -eu
source_dir=$1
sdk=$2
if [ ! -d "$sdk/usr/include" ]; then
  echo "SKIPPED: no macOS SDK at $sdk (set LIDGATE_MACOS_SDK when configuring)"
  exit 77
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "SKIPPED: clang++ is missing (Debian: apt-get install clang)"
  exit 77
fi
for source in platform/system_macos.cpp platform/change_record_posix.cpp; do
  for arch in arm64 x86_64; do
    clang++ -std=c++20 --target="$arch-apple-macos13.0" -isysroot "$sdk" -stdlib=libc++ -I"$source_dir" \
      -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion -Wshorten-64-to-32 \
      -fsyntax-only "$source_dir/$source"
    echo "$source compiles for $arch against $sdk"
  done
done
