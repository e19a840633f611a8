#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target]   (default 10; the test command uses that)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
bash scripts/install-deps.sh fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_ENCRYPTOR_FUZZ=ON \
  -DENV_ENCRYPTOR_BUILD_TESTS=OFF -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
work=build-fuzz/runs
status=0
for target in cli_run windows_split parse_envs quote base64 cfb env_file encrypted_file format2 program_environment settings rewrite formats merge take parts; do
  # New inputs go to a working copy; the committed seeds stay as they are.
  rm -rf "$work/$target" && mkdir -p "$work/$target" "$work/crashes"
  cp fuzz/corpus/$target/* "$work/$target/"
  if build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -dict=fuzz/flags.dict -rss_limit_mb=2048 \
       -artifact_prefix="$work/crashes/$target-" "$work/$target" > "$work/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$target.log"), no crash"
  else
    echo "fuzz $target: FAILED"; tail -30 "$work/$target.log"; status=1
  fi
done
exit $status
