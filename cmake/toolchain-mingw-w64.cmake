# Cross build for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix).
#
# The posix thread model is needed for std::thread, std::mutex and std::condition_variable. Test
# programs run under wine: CTest and gtest_discover_tests prefix every command with
# CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-launch).
#
#   core only (no Qt, no libcurl; the C++ runtime linked statically):
#     cmake -S . -B build-windows -G Ninja -DKAVORI_CORE_ONLY=ON \
#           -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
#   the whole tool, against an unpacked Windows SDK (Qt and libcurl; see scripts/test-windows):
#     cmake -S . -B build-windows -G Ninja -DKAVORI_WINDOWS_SDK=/path/to/kavori-windows-sdk \
#           -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
#
# How the C++ runtime is linked is decided in cmake/KavoriCrossDependencies.cmake, once it is
# known whether Qt is part of the build.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVORI_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVORI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVORI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVORI_MINGW_TRIPLET}-windres)

# Look for libraries and headers only in the mingw sysroot (and the SDK, added by
# KavoriCrossDependencies.cmake), never in the host's /usr; programs (the build tools) only on
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVORI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Through scripts/wine-launch, which starts a program again when wine could not start it at all.
find_program(KAVORI_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-launch)
