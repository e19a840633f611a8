#!/usr/bin/env bash
# Checks the protections of a built tool on the binary itself: an ELF tool is position
# independent, has full RELRO (a GNU_RELRO segment and immediate binding), a stack that
# is not executable, stack-protector calls in its own functions and fortified calls (a
# call or a tail jump to a __*_chk function) in them; a Windows .exe has ASLR with high
# entropy, DEP and stack-protector calls in its own functions. With --release, a binary
# also carries no debug sections.
# Usage: scripts/check-hardening.sh [--release] path/to/env-encryptor[.exe] path/to/env-decryptor[.exe] ...
set -euo pipefail
release=0
if [ "${1:-}" = --release ]; then release=1; shift; fi
own='(sys|cli|encryption|decryption|utils|text)::|<main>'
fail() { echo "FAIL: $bin: $*"; status=1; }
# How many of the tool's own functions in the disassembly $1 call (or tail-jump to) a
# function whose name matches the regular expression $2.
callers() {
  awk -v fn="$2" '/^[0-9a-f]+ <.*>:$/ {f=$0} /(call|jmp)/ && $0 ~ ("<" fn "[@>]") {print f}' <<<"$1" | sort -u |
    grep -cE "$own" || true
}
status=0
for bin in "$@"; do
  if [ "$(head -c 2 "$bin")" = MZ ]; then
    headers=$(x86_64-w64-mingw32-objdump -p "$bin")
    for want in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
      grep -qw "$want" <<<"$headers" || fail "no $want"
    done
    code=$(x86_64-w64-mingw32-objdump -d -C "$bin")
    debug=$(x86_64-w64-mingw32-objdump -h "$bin" | grep -c '\.debug_' || true)
    kind="Windows .exe"
  else
    grep -q 'DYN' <<<"$(readelf -h "$bin" | grep Type:)" || fail "not position independent"
    segments=$(readelf -lW "$bin")
    grep -q GNU_RELRO <<<"$segments" || fail "no GNU_RELRO segment"
    grep -E 'GNU_STACK' <<<"$segments" | grep -qv 'RWE' || fail "executable stack"
    grep -q BIND_NOW <<<"$(readelf -dW "$bin")" || fail "no immediate binding (BIND_NOW)"
    code=$(objdump -d --no-show-raw-insn -C "$bin")
    fortified=$(callers "$code" '__[a-z_]+_chk')
    [ "$fortified" -gt 0 ] || fail "no fortified (__*_chk) call in the tool's own functions"
    debug=$(readelf -SW "$bin" | grep -c '\.debug_' || true)
    kind="ELF"
  fi
  protected=$(callers "$code" '__stack_chk_fail')
  [ "$protected" -ge 5 ] || fail "only $protected of the tool's own functions hold stack-protector calls"
  [ "$release" = 0 ] || [ "$debug" = 0 ] || fail "$debug debug sections in a release binary"
  echo "checked: $bin ($kind, $protected own functions with stack-protector calls)"
done
exit "$status"
