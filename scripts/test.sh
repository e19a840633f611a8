#!/usr/bin/env bash
# Builds everything warning-free and runs every test: the native build, then the
# Windows x64 build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh all
jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_ENCRYPTOR_BUILD_TESTS=ON -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test -j "$jobs" --output-on-failure

echo "== Windows x64 build and tests under wine"
export WINEDEBUG=-all WINEPREFIX="$PWD/build-win/wineprefix"
mkdir -p "$WINEPREFIX"
# Set the prefix up completely before the tests start processes in parallel.
wineboot -i >/dev/null 2>&1 || true
wineserver -w
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_ENCRYPTOR_BUILD_TESTS=ON -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build build-win -j "$jobs"
ctest --test-dir build-win -j "$jobs" --output-on-failure
bash scripts/check-windows-exe.sh build-win/env-encryptor/env-encryptor.exe
wineserver -k 2>/dev/null || true
