# The real macOS build, made on a machine that is not a Mac: clang, lld's Mach-O
# linker (ld64.lld) and a macOS SDK folder. One architecture per build tree; without
# Apple's lipo, clang cannot join two slices itself, so scripts/macos-cross builds
# arm64 and x86_64 apart and joins them with llvm-lipo.
#
#   cmake -S . -B build-macos/arm64 --toolchain cmake/macos-cross.cmake \
#         -DLIDGATE_PLATFORM=macos -DCMAKE_OSX_SYSROOT=/path/to/MacOSX.sdk \
#         -DCMAKE_OSX_ARCHITECTURES=arm64
#
# (or the presets macos-arm64 and macos-x86_64, with the SDK in $LIDGATE_MACOS_SDK).

set(CMAKE_SYSTEM_NAME Darwin)

if(NOT CMAKE_OSX_SYSROOT OR NOT IS_DIRECTORY "${CMAKE_OSX_SYSROOT}/usr/include")
  message(FATAL_ERROR "CMAKE_OSX_SYSROOT must name a macOS SDK folder (one with usr/include), "
                      "not '${CMAKE_OSX_SYSROOT}'")
endif()
if(NOT CMAKE_OSX_ARCHITECTURES MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES must be one architecture, arm64 or x86_64, "
                      "not '${CMAKE_OSX_ARCHITECTURES}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_OSX_ARCHITECTURES})

# On a Mac, CMake takes the deployment target from MACOSX_DEPLOYMENT_TARGET; elsewhere
# it does not, and clang, given none, would build for macOS 10.4.
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET AND DEFINED ENV{MACOSX_DEPLOYMENT_TARGET})
  set(CMAKE_OSX_DEPLOYMENT_TARGET "$ENV{MACOSX_DEPLOYMENT_TARGET}" CACHE STRING
      "The oldest macOS the build runs on")
endif()
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET (or MACOSX_DEPLOYMENT_TARGET) must name "
                      "the oldest macOS to build for")
endif()

set(CMAKE_CXX_COMPILER clang++)
# The target makes clang a Darwin compiler; CMake adds -arch, -isysroot and
# -mmacosx-version-min from the CMAKE_OSX_* settings.
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_OSX_ARCHITECTURES}-apple-macos)
# Added to a caller's own initial flags (the presets' -Werror), once: CMake reads
# this file more than once in the same scope.
if(NOT CMAKE_CXX_FLAGS_INIT MATCHES "-stdlib=libc\\+\\+")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -stdlib=libc++")
endif()
if(NOT CMAKE_EXE_LINKER_FLAGS_INIT MATCHES "-fuse-ld=lld")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fuse-ld=lld")
endif()

# Headers and libraries come from the SDK alone; programs from this machine.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_OSX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
