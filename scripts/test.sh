#!/usr/bin/env bash
# Builds everything warning-free and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh native
jobs=$(nproc)

echo "== native build and tests"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_ENCRYPTOR_BUILD_TESTS=ON -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test -j "$jobs" --output-on-failure
