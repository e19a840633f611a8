#!/usr/bin/env bash
# Runs the built programs under valgrind for success, each kind of failure and help; any
# memory error or leak fails the run.
# Usage: scripts/valgrind-check.sh [path/to/env-encryptor [path/to/env-decryptor [path/to/env-editor]]]
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build-test/env-encryptor/env-encryptor}")
reader=$(realpath "${2:-$(dirname "$tool")/../env-decryptor/env-decryptor}")
editor=$(realpath "${3:-$(dirname "$tool")/../env-editor/env-editor}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export ENV_ENCRYPTOR_KEY_MATERIAL=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4 ENV_ENCRYPTOR_KEY_MASK=0x00
printf 'A=1\n' > app.env
printf 'S=1\n' > settings.txt
mkdir outdir
runs=0
check() {  # expected status, then the arguments
  local want=$1; shift
  local got=0
  runs=$((runs + 1))
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "${program:-$tool}" "$@" > /dev/null 2> err.txt || got=$?
  if [ "$got" != "$want" ]; then echo "valgrind: [$*] exited $got, wanted $want"; cat err.txt; exit 1; fi
}
check 0 -i app.env -e B=2
check 0 -e A=1 -o out.cenv
check 1 -i missing.env
check 1 -i app.env -e BAD
check 1
check 1 -e A=1
check 1 -i settings.txt
check 1 -i app.env -o outdir
check 1 -i app.env -o /dev/full
check 1 -x
check 1 help -i x
check 0 -h
check 0 help -h help
check 3 help x
check 1 -h x
ENV_ENCRYPTOR_KEY_MATERIAL= check 1 -i app.env
ENV_ENCRYPTOR_KEY_MASK=zz check 1 -i app.env
printf 'A=1\nB="x\ny"\n' > lines.env
check 0 -i lines.env -o lines.cenv -e C=3
# A text large enough for the reading to follow the decryption and the --format output to
# work on second threads (and under another key, a reading that ends early).
awk 'BEGIN { for (i = 1; n < 5000000; i++) { s = sprintf("V_%d=value-%d", i, i); n += length(s) + 1; print s } }' > large.env
check 0 -i large.env -o large.cenv
program=$reader
check 0 -i app.cenv
check 0 -i large.cenv --format sh
check 0 -i large.cenv --format json -o large.json
ENV_ENCRYPTOR_KEY_MASK=0x01 check 1 -i large.cenv -l
check 0 -i lines.cenv -g B
check 0 -i lines.cenv -l
check 0 -i lines.cenv -o plain.env
check 1 -i lines.cenv -o plain.env
check 1 -i lines.cenv -g NOPE
check 1 -i app.env
check 1 -i missing.cenv
check 1 -i app.cenv -g A -l
check 127 -i lines.cenv -- no-such-program-here
check 126 -i lines.cenv -- ./app.env
check 1
check 3 help x
ENV_ENCRYPTOR_KEY_MATERIAL= check 1 -i app.cenv
program=$editor
cp lines.cenv edit.cenv
check 1 -i edit.cenv -s 'B=a, b'
check 0 -i edit.cenv --force -s 'B=a, b' -u A -s C=4
check 1 -i edit.cenv -u NOPE
check 1 -i edit.cenv -s 1A=x
check 1 -i missing.cenv -s A=1 -u B
check 0 -i made.cenv -s A=1
EDITOR=true check 0 -i edit.cenv
EDITOR=false check 1 -i edit.cenv
ENV_ENCRYPTOR_NEW_KEY_MATERIAL=$ENV_ENCRYPTOR_KEY_MATERIAL ENV_ENCRYPTOR_NEW_KEY_MASK=5a check 0 -i edit.cenv --rekey --force
check 1 -i edit.cenv --rekey
check 0 -h
check 0 --version
echo "valgrind: $runs runs clean"
