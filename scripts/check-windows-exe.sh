#!/usr/bin/env bash
# Checks a Windows executable from Linux: only Windows system DLLs, the manifest and
# version resources, and interop under wine: a file env-encryptor.exe encrypts decrypts
# here with openssl to the same env text, env-decryptor.exe gives back the env text of a
# file that openssl encrypted here, and env-editor.exe changes such a file.
set -euo pipefail
exe=$(realpath "$1")
program=$(basename "$exe" .exe)
export WINEDEBUG=-all
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
dlls=$(sed -n 's/.*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case "$dll" in
    kernel32.dll|bcrypt.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll) ;;
    *) echo "FAIL: $exe imports $dll, not a Windows system DLL"; exit 1 ;;
  esac
done
version=$(bash "$(dirname "$0")/project-version.sh")
resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc)
grep -q 'Resource Directory \[\.rsrc\]' <<<"$headers" || { echo "FAIL: $exe has no resource directory"; exit 1; }
for want in "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
    "VALUE \"OriginalFilename\", \"$program.exe\"" 'VALUE "FileDescription"' 'VALUE "ProductName"' \
    '<ws2:longPathAware>true</ws2:longPathAware>' 'requestedExecutionLevel level=""asInvoker""' \
    '<supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""/>'; do
  grep -qF -- "$want" <<<"$resources" || { echo "FAIL: $exe resources lack $want"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
if [ "$program" = env-decryptor ]; then
  # IV 00..0f, the ciphertext from openssl, base64 in one line.
  printf 'A=1\r\nB=caf\xc3\xa9\n' > "$work/want"
  { printf '\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017'
    openssl enc -aes-256-cfb -K "$key" -iv 000102030405060708090a0b0c0d0e0f -in "$work/want"; } |
    base64 -w0 > "$work/app.cenv"
  (cd "$work" && ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 wine "$exe" -i app.cenv) > "$work/got"
  cmp "$work/want" "$work/got"
  echo "ok: $exe imports only $dlls; it carries the manifest and version $version; it reads a file made on Linux"
  exit 0
fi
if [ "$program" = env-editor ]; then
  # A file that openssl encrypted here gets a value, and reads back with openssl.
  printf 'APP_URL=https://service.example.com/a\n' > "$work/plain"
  { printf '\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017'
    openssl enc -aes-256-cfb -K "$key" -iv 000102030405060708090a0b0c0d0e0f -in "$work/plain"; } |
    base64 -w0 > "$work/app.cenv"
  (cd "$work" && ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 wine "$exe" -i app.cenv -s $'B=caf\xc3\xa9')
  # (A value that is not plain ASCII is written in single quotes, which every reader keeps.)
  printf 'APP_URL=https://service.example.com/a\nB='"'"'caf\xc3\xa9'"'"'\n' > "$work/want"
  bash "$(dirname "$0")/openssl-read-back.sh" "$work/app.cenv" "$key" > "$work/got"
  cmp "$work/want" "$work/got"
  echo "ok: $exe imports only $dlls; it carries the manifest and version $version; it changes a file made on Linux"
  exit 0
fi
printf 'A=1\r\nB=caf\xc3\xa9\n' > "$work/app.env"
(cd "$work" && ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 wine "$exe" -i app.env -e C=3)
printf 'A=1\r\nB=caf\xc3\xa9\n\nC=3\n' > "$work/want"
bash "$(dirname "$0")/openssl-read-back.sh" "$work/app.cenv" "$key" > "$work/got"
cmp "$work/want" "$work/got"
# Format 2 reads back with Python's cryptography.
(cd "$work" && ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 ENV_ENCRYPTOR_FORMAT=2 wine "$exe" -i app.env -e C=3)
python3 "$(dirname "$0")/python-read-back.py" "$work/app.cenv" "$key" > "$work/got"
cmp "$work/want" "$work/got"
echo "ok: $exe imports only $dlls; it carries the manifest and version $version; its output decrypts on Linux, in both formats"
