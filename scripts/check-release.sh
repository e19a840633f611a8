#!/usr/bin/env bash
# Checks the release files that scripts/release.sh wrote: the sums and the build record,
# the Linux programs of the tarball (static, stripped copies of the build's hardened
# programs, read back by openssl), the .exe files of the zip (the same, resources,
# interop under wine), each archive's licence and notices against what its programs
# contain, the Debian package (lintian without an error or a warning, its metadata and
# contents), the Windows installer's tables and files, the package managers' manifests
# (where there are some) against their schemas and the files, the man pages against the
# help screens, and a service's build against the tarball's cipher package.
# Usage: scripts/check-release.sh [dist [build-release]]
set -euo pipefail
cd "$(dirname "$0")/.."
dist=$(realpath "${1:-dist}")
build=$(realpath "${2:-build-release}")
version=$(bash scripts/project-version.sh)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
# (The manifests are there where the release was made with RELEASE_URL_BASE.)
manifests=""
[ -f "$dist/env-encryptor.json" ] &&
  manifests="EnvEncryptor.EnvEncryptor.installer.yaml EnvEncryptor.EnvEncryptor.locale.en-US.yaml EnvEncryptor.EnvEncryptor.yaml "
[ "$(ls "$dist" | LC_ALL=C sort | tr '\n' ' ')" = "BUILDINFO ${manifests}SHA256SUMS env-encryptor-$version-linux-x86_64.tar.gz env-encryptor-$version-windows-x86_64.zip env-encryptor-$version-x64.msi ${manifests:+env-encryptor.json }env-encryptor_${version}_amd64.deb " ] ||
  fail "dist holds: $(ls "$dist" | tr '\n' ' ')"
# Every file but the sums themselves is summed.
[ "$(cut -d' ' -f3 "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')" = "$(ls "$dist" | grep -vx SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS does not cover every file: $(cut -d' ' -f3 "$dist/SHA256SUMS" | tr '\n' ' ')"
commit=$(sed -n 's/^Commit: //p' "$dist/BUILDINFO")
[ -n "$commit" ] && grep -q '^Source-Date: [0-9]' "$dist/BUILDINFO" && grep -q '^ nettle-dev ' "$dist/BUILDINFO" &&
  grep -q '^ g++-mingw-w64-x86-64-posix ' "$dist/BUILDINFO" && grep -q '^ wixl ' "$dist/BUILDINFO" &&
  grep -q '^ msitools ' "$dist/BUILDINFO" && grep -q '^ faketime ' "$dist/BUILDINFO" || fail "BUILDINFO is incomplete"

# The Windows installer's tables: the three programs (the zip's bytes), the version, the
# PATH entry and its actions, the upgrade rows; a package code of its own.
msi=$dist/env-encryptor-$version-x64.msi
table() { msiinfo export "$msi" "$1" | tr -d '\r'; }
for exe in env-encryptor.exe env-decryptor.exe env-editor.exe; do
  table File | grep -q "	$exe	" || fail "the MSI lacks $exe"
done
table Property | grep -qx "ProductVersion	$version" || fail "the MSI's version is not $version"
table Property | grep -qx 'UpgradeCode	{\?4CAF922F-CEDB-45D6-8CF2-8942CC865E17}\?' || fail "the MSI's UpgradeCode changed"
table Environment | grep -qx 'ProgramsOnPath	=-\*PATH	\[~\];\[BINDIR\]	Programs' || fail "the MSI has no PATH entry"
table InstallExecuteSequence | grep -qx 'WriteEnvironmentStrings		5200' &&
  table InstallExecuteSequence | grep -qx 'RemoveEnvironmentStrings		3300' || fail "the MSI's PATH entry is never written"
table Upgrade | grep -q '^{\?4CAF922F-CEDB-45D6-8CF2-8942CC865E17}\?	' || fail "the MSI has no upgrade rows"
table Directory | grep -q '^BINDIR	INSTALLDIR	bin$' || fail "the MSI's programs are not in bin"
msiinfo suminfo "$msi" | grep -q "^Subject: env-encryptor $version$" || fail "the MSI's summary"
msiextract -C "$work/msi" "$msi" >/dev/null
if [ -n "$manifests" ]; then
  /usr/bin/python3 scripts/check_manifests.py "$dist" "$version" "$(table Property | sed -n 's/^ProductCode	//p')" \
    "$(table Property | sed -n 's/^UpgradeCode	//p')"
fi

tar -xzf "$dist/env-encryptor-$version-linux-x86_64.tar.gz" -C "$work"
python3 -m zipfile -e "$dist/env-encryptor-$version-windows-x86_64.zip" "$work"
linux=$work/env-encryptor-$version-linux-x86_64
windows=$work/env-encryptor-$version-windows-x86_64
for f in bin/env-encryptor.exe bin/env-decryptor.exe bin/env-editor.exe README.md LICENSE NOTICES; do
  cmp -s "$work/msi/env-encryptor/$f" "$windows/$f" || fail "the MSI's $f differs from the zip's"
done
cmp -s "$work/msi/env-encryptor/completions/env-tools.ps1" "$windows/share/powershell/env-tools.ps1" ||
  fail "the MSI's PowerShell completer differs from the zip's"
for tree in "$linux" "$windows"; do
  for f in README.md LICENSE NOTICES include/common/core/utils/cipher.hpp lib/libenv_cipher.a lib/libenv_text.a \
      lib/cmake/env_cipher/env_cipherConfig.cmake share/powershell/env-tools.ps1 \
      share/bash-completion/completions/env-decryptor share/zsh/vendor-completions/_env-encryptor \
      share/fish/vendor_completions.d/env-editor.fish share/doc/env-encryptor/examples/pre-commit \
      share/doc/env-encryptor/examples/pre-receive; do
    [ -f "$tree/$f" ] || fail "$(basename "$tree") lacks $f"
  done
  cmp -s "$tree/LICENSE" LICENSE || fail "$(basename "$tree") carries another LICENSE"
  # The project's own licence first, then the commit the bytes were built from.
  sed -n '4,6p' "$tree/NOTICES" | grep -q 'under the MIT licence' || fail "$(basename "$tree"): NOTICES does not start with the MIT licence"
  grep -q "($commit)" "$tree/NOTICES" || fail "$(basename "$tree"): NOTICES names another commit than BUILDINFO"
done
# Each NOTICES names what its programs contain, and nothing they do not: the build's
# unstripped programs show it by their symbols.
# strip stamps a .exe with SOURCE_DATE_EPOCH, as the release did.
SOURCE_DATE_EPOCH=$(sed -n 's/^Source-Date: \([0-9]*\).*/\1/p' "$dist/BUILDINFO")
export SOURCE_DATE_EPOCH
contains() { grep -qE " [TtDdRrBb] ($2)\$" <<<"$(nm "$1" 2>/dev/null)"; }
wcontains() { grep -qE " [TtDdRrBb] ($2)\$" <<<"$(x86_64-w64-mingw32-nm "$1" 2>/dev/null)"; }
for program in env-encryptor env-decryptor env-editor; do
  lbin=$build/linux/$program/$program
  wbin=$build/windows/$program/$program.exe
  contains "$lbin" '_?nettle_aes256_[a-z_]+' || fail "$program holds no Nettle"
  contains "$lbin" '__libc_start_main' || fail "$program holds no glibc"
  wcontains "$wbin" '__gdtoa|__mingw_pformat' || fail "$program.exe holds no gdtoa or printf code"
  wcontains "$wbin" 'pthread_mutex_lock' || fail "$program.exe holds no winpthreads"
  ! wcontains "$wbin" '_?nettle_aes256_[a-z_]+' || fail "$program.exe holds Nettle"
  # What ships is the build's program, stripped.
  strip --strip-all --remove-section=.comment -o "$work/$program" "$lbin"
  cmp -s "$work/$program" "$linux/bin/$program" || fail "bin/$program is not the build's $program, stripped"
  x86_64-w64-mingw32-strip --strip-all -o "$work/$program.exe" "$wbin"
  cmp -s "$work/$program.exe" "$windows/bin/$program.exe" || fail "bin/$program.exe is not the build's, stripped"
done
for section in '^Nettle [0-9]' '^The GNU C Library [0-9]' '^GCC runtime libraries'; do
  grep -q "$section" "$linux/NOTICES" || fail "the Linux NOTICES lacks $section"
done
for section in '^mingw-w64 runtime [0-9]' '^gdtoa and the printf code' '^winpthreads [0-9]' '^GCC runtime libraries' \
    'Zope Public License 2.1' 'Lucent Technologies' 'Lockless Inc'; do
  grep -q "$section" "$windows/NOTICES" || fail "the Windows NOTICES lacks $section"
done
! grep -qE '^(mingw-w64 runtime|winpthreads|gdtoa)' "$linux/NOTICES" || fail "the Linux NOTICES names mingw-w64"
! grep -qE '^(Nettle|The GNU C Library) [0-9]' "$windows/NOTICES" || fail "the Windows NOTICES names Nettle or glibc"
! grep -q ':[0-9]' <(grep -E '^(Nettle|The GNU C Library|mingw-w64 runtime|winpthreads) ' "$linux/NOTICES" "$windows/NOTICES") ||
  fail "a version in NOTICES carries a Debian epoch"

tool=$linux/bin/env-encryptor
reader=$linux/bin/env-decryptor
for t in "$tool" "$reader" "$linux/bin/env-editor"; do
  needed=$(readelf -dW "$t" | grep NEEDED || true)
  [ -z "$needed" ] || fail "$(basename "$t") needs shared libraries: $needed"
  # Static-pie: position independent (checked below) and no program interpreter.
  ! grep -q INTERP <<<"$(readelf -lW "$t")" || fail "$(basename "$t") asks for a dynamic loader"
done
bash scripts/check-hardening.sh --release "$build/linux/env-encryptor/env-encryptor" \
  "$build/linux/env-decryptor/env-decryptor" "$build/linux/env-editor/env-editor" \
  "$build/windows/env-encryptor/env-encryptor.exe" "$build/windows/env-decryptor/env-decryptor.exe" \
  "$build/windows/env-editor/env-editor.exe"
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
bash scripts/check-windows-exe.sh "$windows/bin/env-editor.exe"

deb=$dist/env-encryptor_${version}_amd64.deb
info=$(dpkg-deb -f "$deb")
for want in "Package: env-encryptor" "Version: $version" "Architecture: amd64" "Section: utils" "Maintainer: "; do
  grep -q "^$want" <<<"$info" || fail "the package's control lacks $want"
done
! grep -qE '^(Depends|Pre-Depends):' <<<"$info" || fail "the package has a runtime dependency"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in ./usr/bin/env-encryptor ./usr/share/man/man1/env-encryptor.1.gz ./usr/bin/env-decryptor \
    ./usr/share/man/man1/env-decryptor.1.gz ./usr/bin/env-editor ./usr/share/man/man1/env-editor.1.gz \
    ./usr/share/bash-completion/completions/env-encryptor ./usr/share/bash-completion/completions/env-decryptor \
    ./usr/share/bash-completion/completions/env-editor ./usr/share/zsh/vendor-completions/_env-encryptor \
    ./usr/share/fish/vendor_completions.d/env-encryptor.fish ./usr/share/fish/vendor_completions.d/env-decryptor.fish \
    ./usr/share/fish/vendor_completions.d/env-editor.fish \
    ./usr/share/doc/env-encryptor/copyright ./usr/share/doc/env-encryptor/examples/pre-commit \
    ./usr/share/doc/env-encryptor/examples/pre-receive \
    ./usr/share/doc/env-encryptor/changelog.gz; do
  grep -qx -- "$want" <<<"$contents" || fail "the package lacks $want"
done
dpkg-deb -x "$deb" "$work/deb"
"$work/deb/usr/bin/env-encryptor" -h | grep -q '^   env-encryptor - A new cli application$' || fail "the packaged tool"
"$work/deb/usr/bin/env-decryptor" -h | grep -q '^   env-decryptor - Decrypts an encrypted env file$' ||
  fail "the packaged reading side"
"$work/deb/usr/bin/env-editor" -h | grep -q '^   env-editor - Changes an encrypted env file$' || fail "the packaged editor"
copyright=$work/deb/usr/share/doc/env-encryptor/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
  grep -qx 'License: Expat' "$copyright" || fail "the package's copyright file is not in the machine-readable format"
cmp -s "$work/deb/usr/bin/env-encryptor" "$linux/bin/env-encryptor" || fail "the package's program differs from the tarball's"
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges' || true)
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian: $lintian_out"
[ -z "$lintian_out" ] || fail "lintian: $lintian_out"

for program in env-encryptor env-decryptor env-editor; do
  # (Its flags and their paragraphs are the declarations': the test command checks them.)
  page=$linux/share/man/man1/$program.1
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "the man page of $program renders with warnings: $warnings"
  grep -q '^\.TH [A-Z-]* 1 "[0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}" "env-encryptor [0-9.]*"' "$page" ||
    fail "the man page of $program has no date and version in .TH"
  gzip -dc "$work/deb/usr/share/man/man1/$program.1.gz" | cmp - "$linux/share/man/man1/$program.1" ||
    fail "the package's man page of $program differs from the tarball's"
done

bash tests/consumer/run.sh --prefix "$linux"
echo "release files checked: $(cd "$dist" && ls | tr '\n' ' ')"
