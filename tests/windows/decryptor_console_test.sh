#!/usr/bin/env bash
# The Windows reading side at a console, as a person at a terminal sees it (wine gives
# it a console on a pseudo-terminal through script): non-ASCII values show as the right
# characters, and a wrong key shows the failure line and not one byte of random text.
# Usage: decryptor_console_test.sh path/to/env-encryptor.exe path/to/env-decryptor.exe
set -euo pipefail
enc=$(realpath "$1")
dec=$(realpath "$2")
export WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
wrong=703deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
fail=0
# Long enough that random bytes (a wrong key) never pass for text by chance.
printf 'A=caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n# %s\n' "$(printf 'x%.0s' {1..100})" > app.env
ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 wine "$enc" -i app.env

# The terminal's text with escape sequences and carriage returns removed.
at_console() {  # key material, arguments
  local material=$1
  shift
  script -qec "stty cols 400 rows 50; ENV_ENCRYPTOR_KEY_MATERIAL=$material ENV_ENCRYPTOR_KEY_MASK=00 wine $dec $*" \
    /dev/null | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g'
}

screen=$(at_console "$key" -i app.cenv || true)
want=$(printf 'A=caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n# %s' "$(printf 'x%.0s' {1..100})")
if [ "$(printf '%s\n' "$screen" | sed '/^$/d')" != "$want" ]; then
  echo "FAIL: the right key at the console showed:"; printf '%s\n' "$screen" | cat -v; fail=1
fi
for args in "-i app.cenv" "-i app.cenv -g A"; do
  screen=$(at_console "$wrong" $args || true)
  lines=$(printf '%s\n' "$screen" | sed '/^$/d')
  if ! [[ "$lines" =~ ^[0-9/]{10}\ [0-9:]{8}\ decrypted\ text\ is\ not\ printable\ at\ byte\ [0-9]+:\ wrong\ key\ material,\ a\ damaged\ file,\ or\ a\ text\ that\ is\ not\ UTF-8$ ]]; then
    echo "FAIL: a wrong key at the console ($args) showed:"; printf '%s\n' "$screen" | cat -v; fail=1
  fi
done
[ "$fail" = 0 ] && echo "decryptor at the console: the right characters, and no random bytes"
exit "$fail"
