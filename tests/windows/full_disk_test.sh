#!/usr/bin/env bash
# The Windows tool under wine on a full file system: a small tmpfs mounted here (as root;
# skipped with a message otherwise). The old output stays byte for byte and no temporary
# file is left, also where it is written in place; the reading side leaves no file at all.
# Usage: full_disk_test.sh path/to/env-encryptor.exe path/to/env-decryptor.exe
set -euo pipefail
enc=$(realpath "$1")
dec=$(realpath "$2")
if [ "$(id -u)" != 0 ]; then echo "skipped: mounting a small tmpfs needs root"; exit 0; fi
export WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export ENV_ENCRYPTOR_KEY_MATERIAL=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4 ENV_ENCRYPTOR_KEY_MASK=00
work=$(mktemp -d)
cleanup() { umount "$work/tiny" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
mkdir tiny
if ! mount -t tmpfs -o size=256k tmpfs tiny; then echo "skipped: this machine refuses to mount a tmpfs"; exit 0; fi
fail=0
head -c 100000 /dev/zero | tr '\0' o > tiny/old.cenv
cp tiny/old.cenv old.copy
head -c 400000 /dev/zero | tr '\0' b > big.env
status=0
wine "$enc" -i big.env -o 'tiny\old.cenv' 2> err.txt || status=$?
[ "$status" = 1 ] || { echo "FAIL: the encryptor exited $status"; fail=1; }
grep -q ' write tiny\\old.cenv: ' err.txt || { echo "FAIL: no write message:"; cat err.txt; fail=1; }
cmp -s tiny/old.cenv old.copy || { echo "FAIL: the old output changed"; fail=1; }
[ "$(ls -A tiny)" = old.cenv ] || { echo "FAIL: left in the folder: $(ls -A tiny)"; fail=1; }

# With a second name the file is written in place: the space is known to be there first.
ln tiny/old.cenv tiny/second
status=0
wine "$enc" -i big.env -o 'tiny\old.cenv' 2> err.txt || status=$?
[ "$status" = 1 ] || { echo "FAIL: the encryptor exited $status in place"; fail=1; }
grep -q ' write tiny\\old.cenv: ' err.txt || { echo "FAIL: no write message in place:"; cat err.txt; fail=1; }
cmp -s tiny/old.cenv old.copy || { echo "FAIL: the file written in place changed"; fail=1; }
rm tiny/second

wine "$enc" -i big.env -o big.cenv
rm tiny/old.cenv
status=0
wine "$dec" -i big.cenv -o 'tiny\plain.env' 2> err.txt || status=$?
[ "$status" = 1 ] || { echo "FAIL: the decryptor exited $status"; fail=1; }
[ -z "$(ls -A tiny)" ] || { echo "FAIL: the decryptor left: $(ls -A tiny)"; fail=1; }
[ "$fail" = 0 ] && echo "full file system under wine: the old output whole, nothing left behind"
exit "$fail"
