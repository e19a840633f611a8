#!/usr/bin/env bash
# Builds both programs (Release) into build/, installing missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh native
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DENV_ENCRYPTOR_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
echo "built build/env-encryptor/env-encryptor, build/env-decryptor/env-decryptor and build/env-editor/env-editor"
