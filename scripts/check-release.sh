#!/usr/bin/env bash
# Checks the release files that scripts/release.sh wrote: the sums, the Linux tool of the
# tarball (static, hardened, no debug sections, read back by openssl), the .exe of the
# zip (hardened, resources, interop under wine), the Debian package's metadata and
# contents, the man page (rendered without a warning), and a service's build against
# the tarball's cipher package.
# Usage: scripts/check-release.sh [dist]
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(realpath "${1:-dist}")
version=$(bash scripts/project-version.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(ls "$dist" | sort | tr '\n' ' ')" = "SHA256SUMS env-encryptor-$version-linux-x86_64.tar.gz env-encryptor-$version-windows-x86_64.zip env-encryptor_${version}_amd64.deb " ] ||
  fail "dist holds: $(ls "$dist" | tr '\n' ' ')"

tar -xzf "$dist/env-encryptor-$version-linux-x86_64.tar.gz" -C "$work"
python3 -m zipfile -e "$dist/env-encryptor-$version-windows-x86_64.zip" "$work"
linux=$work/env-encryptor-$version-linux-x86_64
windows=$work/env-encryptor-$version-windows-x86_64
for tree in "$linux" "$windows"; do
  for f in README.md NOTICES include/common/core/utils/cipher.hpp lib/libenv_cipher.a \
      lib/cmake/env_cipher/env_cipherConfig.cmake; do
    [ -f "$tree/$f" ] || fail "$(basename "$tree") lacks $f"
  done
done

tool=$linux/bin/env-encryptor
reader=$linux/bin/env-decryptor
for t in "$tool" "$reader"; do
  needed=$(readelf -dW "$t" | grep NEEDED || true)
  [ -z "$needed" ] || fail "$(basename "$t") needs shared libraries: $needed"
  # Static-pie: position independent (checked below) and no program interpreter.
  ! grep -q INTERP <<<"$(readelf -lW "$t")" || fail "$(basename "$t") asks for a dynamic loader"
done
bash scripts/check-hardening.sh --release "$tool" "$reader" "$windows/bin/env-encryptor.exe" \
  "$windows/bin/env-decryptor.exe"
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4  # a test key, not a secret
printf 'A=1\nB=caf\xc3\xa9\n' > "$work/app.env"
env -i ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 "$tool" -i "$work/app.env" -e C=3 ||
  fail "the Linux tool failed"
bash scripts/openssl-read-back.sh "$work/app.cenv" "$key" > "$work/got"
printf 'A=1\nB=caf\xc3\xa9\n\nC=3\n' | cmp - "$work/got" || fail "openssl does not read the Linux tool's file back"
env -i ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00 "$reader" -i "$work/app.cenv" | cmp - "$work/got" ||
  fail "the Linux reading side does not give the env text back"
bash scripts/check-windows-exe.sh "$windows/bin/env-encryptor.exe"
bash scripts/check-windows-exe.sh "$windows/bin/env-decryptor.exe"

deb=$dist/env-encryptor_${version}_amd64.deb
info=$(dpkg-deb -f "$deb")
for want in "Package: env-encryptor" "Version: $version" "Architecture: amd64" "Section: utils" "Maintainer: "; do
  grep -q "^$want" <<<"$info" || fail "the package's control lacks $want"
done
! grep -qE '^(Depends|Pre-Depends):' <<<"$info" || fail "the package has a runtime dependency"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in ./usr/bin/env-encryptor ./usr/share/man/man1/env-encryptor.1.gz ./usr/bin/env-decryptor \
    ./usr/share/man/man1/env-decryptor.1.gz ./usr/share/doc/env-encryptor/copyright; do
  grep -qx -- "$want" <<<"$contents" || fail "the package lacks $want"
done
dpkg-deb -x "$deb" "$work/deb"
"$work/deb/usr/bin/env-encryptor" -h | grep -q '^   env-encryptor - A new cli application$' || fail "the packaged tool"
"$work/deb/usr/bin/env-decryptor" -h | grep -q '^   env-decryptor - Decrypts an encrypted env file$' ||
  fail "the packaged reading side"
cmp "$work/deb/usr/share/doc/env-encryptor/copyright" "$linux/NOTICES" || fail "the package's notices differ"

for program in env-encryptor env-decryptor; do
  warnings=$(gzip -dc "$work/deb/usr/share/man/man1/$program.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "the man page of $program renders with warnings: $warnings"
  gzip -dc "$work/deb/usr/share/man/man1/$program.1.gz" | cmp - "$linux/share/man/man1/$program.1" ||
    fail "the package's man page of $program differs from the tarball's"
done

bash tests/consumer/run.sh --prefix "$linux"
echo "release files checked: $(cd "$dist" && ls | tr '\n' ' ')"
