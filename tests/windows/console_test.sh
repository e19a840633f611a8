#!/usr/bin/env bash
# The Windows tool at a console, as a person at a terminal sees it: wine gives the
# tool a console on a pseudo-terminal (script), and the characters that reach the
# terminal are the exact non-ASCII names. The same runs into a pipe give the UTF-8
# bytes with LF line ends only.
# Usage: console_test.sh path/to/env-encryptor.exe
set -euo pipefail
exe=$(realpath "$1")
export WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
tool='ënv-tøøl.exe'
input='Ünïcødé-日本.env'
cp "$exe" "$tool"
fail=0

# The terminal's text with escape sequences and carriage returns removed; the console
# is made wide enough that no line wraps.
at_console() {
  script -qec "stty cols 400 rows 50; wine ./$tool $*" /dev/null | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g'
}
expect_in() {  # label, text, wanted substring
  if ! grep -qF -- "$3" <<<"$2"; then
    echo "FAIL: $1: wanted [$3] in:"; printf '%s\n' "$2" | cat -v; fail=1
  fi
}

screen=$(at_console "-i $input" || true)
expect_in "failure line at the console" "$screen" "open $input: File not found. (fileName: $input)"
screen=$(at_console -h || true)
expect_in "help screen at the console" "$screen" "   $tool - A new cli application"
expect_in "help screen at the console" "$screen" "   $tool [global options] command [command options]"

# Into pipes: the bytes as they are, UTF-8, no CR.
wine "./$tool" -h > out.txt 2> err.txt || true
printf 'NAME:\n   %s - A new cli application\n' "$tool" > want.txt
if ! cmp -s <(head -c "$(wc -c < want.txt)" out.txt) want.txt; then echo "FAIL: piped help screen:"; cat -v out.txt; fail=1; fi
status=0
wine "./$tool" -i "$input" > out.txt 2> err.txt || status=$?
[ "$status" = 1 ] || { echo "FAIL: piped failure exited $status"; fail=1; }
expect_in "piped failure line" "$(cat err.txt)" " open $input: File not found. (fileName: $input)"
if grep -q $'\r' out.txt err.txt; then echo "FAIL: a CR in piped output"; fail=1; fi
[ "$fail" = 0 ] && echo "console and pipe output: exact characters"
exit "$fail"
