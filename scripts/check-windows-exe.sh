#!/usr/bin/env bash
# Checks the Windows executable from Linux: only Windows system DLLs, and a file it
# encrypts under wine decrypts here with openssl to the same env text.
set -euo pipefail
exe=$1
export WINEDEBUG=-all
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case "$dll" in
    kernel32.dll|bcrypt.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll) ;;
    *) echo "FAIL: $exe imports $dll, not a Windows system DLL"; exit 1 ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
printf 'A=1\r\nB=caf\xc3\xa9\n' > "$work/app.env"
(cd "$work" && ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 wine "$OLDPWD/$exe" -i app.env -e C=3)
printf 'A=1\r\nB=caf\xc3\xa9\n\nC=3\n' > "$work/want"
base64 -d "$work/app.cenv" > "$work/raw"
iv=$(head -c 16 "$work/raw" | od -An -tx1 | tr -d ' \n')
tail -c +17 "$work/raw" | openssl enc -d -aes-256-cfb -K "$key" -iv "$iv" > "$work/got"
cmp "$work/want" "$work/got"
echo "ok: $exe imports only $dlls; its output decrypts on Linux"
