#!/usr/bin/env bash
# Builds everything warning-free and runs every test: the native build, a sanitizer
# build of the whole suite, valgrind over the programs, the fuzz targets for a short time,
# the Windows x64 build under wine, then the README's build and the release files
# (checked, the Windows installer installed under wine, and rebuilt in two fresh clones to
# compare the bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh all
jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_ENCRYPTOR_BUILD_TESTS=ON -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test -j "$jobs" --output-on-failure
bash scripts/check-hardening.sh build-test/env-encryptor/env-encryptor build-test/env-decryptor/env-decryptor \
  build-test/env-editor/env-editor

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DENV_ENCRYPTOR_BUILD_TESTS=ON -DENV_ENCRYPTOR_WERROR=ON \
  -DENV_ENCRYPTOR_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== valgrind over the programs"
bash scripts/valgrind-check.sh build-test/env-encryptor/env-encryptor build-test/env-decryptor/env-decryptor \
  build-test/env-editor/env-editor

echo "== fuzz targets, ${FUZZ_SECONDS:-10} s each"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

echo "== Windows x64 build and tests under wine"
export WINEDEBUG=-all WINEPREFIX="$PWD/build-win/wineprefix"
mkdir -p "$WINEPREFIX"
# Set the prefix up completely before the tests start processes in parallel.
wineboot -i >/dev/null 2>&1 || true
wineserver -w
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_ENCRYPTOR_BUILD_TESTS=ON -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build build-win -j "$jobs"
# wine now and then fails to start a process under load; a test that fails is run once
# more, and one that fails twice fails the run.
ctest --test-dir build-win -j "$jobs" --output-on-failure --repeat until-pass:2
bash scripts/check-windows-exe.sh build-win/env-encryptor/env-encryptor.exe
bash scripts/check-windows-exe.sh build-win/env-decryptor/env-decryptor.exe
bash scripts/check-windows-exe.sh build-win/env-editor/env-editor.exe
bash scripts/check-hardening.sh build-win/env-encryptor/env-encryptor.exe build-win/env-decryptor/env-decryptor.exe \
  build-win/env-editor/env-editor.exe

echo "== the README's build and sample"
bash scripts/build.sh
ENV_ENCRYPTOR_KEY_MATERIAL=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f ENV_ENCRYPTOR_KEY_MASK=0x5a \
  build/env-encryptor/env-encryptor -i examples/app.env -o build/app.cenv
{ cat examples/app.env; echo; } | cmp - <(ENV_ENCRYPTOR_KEY_MATERIAL=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
  ENV_ENCRYPTOR_KEY_MASK=0x5a build/env-decryptor/env-decryptor -i build/app.cenv)
bash scripts/check-hardening.sh --release build/env-encryptor/env-encryptor build/env-decryptor/env-decryptor \
  build/env-editor/env-editor

echo "== release files: made, checked, and made again elsewhere to the same bytes"
# (An address for the manifests that names no real server.)
RELEASE_URL_BASE=https://downloads.env-encryptor.invalid/releases bash scripts/release.sh
bash scripts/check-release.sh dist
bash scripts/check-msi.sh dist
RELEASE_URL_BASE=https://downloads.env-encryptor.invalid/releases bash scripts/release.sh --check

wineserver -k 2>/dev/null || true
