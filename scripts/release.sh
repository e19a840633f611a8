#!/usr/bin/env bash
# Makes, from this source tree, everything a release offers, in dist/:
#   env-encryptor-VERSION-windows-x86_64.zip   the Windows install tree, README.md, LICENSE, NOTICES
#   env-encryptor-VERSION-linux-x86_64.tar.gz  the same for Linux (a static-pie tool)
#   env-encryptor_VERSION_amd64.deb            /usr/bin/env-encryptor, env-decryptor, env-editor, their man
#                                              pages, NOTICES
#   env-encryptor-VERSION-x64.msi              the Windows installer: the three programs on the system PATH,
#                                              README.md, LICENSE, NOTICES, the PowerShell completer
#   BUILDINFO                                  the commit, its date and the exact version of every
#                                              Debian package the build used
#   env-encryptor.json, EnvEncryptor.EnvEncryptor{,.installer,.locale.en-US}.yaml
#                                              with RELEASE_URL_BASE: the Scoop and winget manifests
#   SHA256SUMS                                 sha256sum over every file
# The bytes depend only on the commit and the Debian packages it is built with: times
# come from the commit (SOURCE_DATE_EPOCH), paths are mapped away, archive entries are
# sorted with fixed owners, modes and times.
# Usage: scripts/release.sh           writes dist/
#        scripts/release.sh --check   builds the commit in two fresh clones at different
#                                     paths, with different umask and TZ, and compares
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --check ]; then
  commit=$(git rev-parse HEAD)
  # A recorded build (dist/BUILDINFO of the release being checked) names the packages it
  # was made with; each one that differs here is named before the bytes are compared.
  if [ -f dist/BUILDINFO ]; then
    bash scripts/install-deps.sh release >/dev/null
    differences=$(diff <(sed -n 's/^ \([^ ]*\) \(.*\)$/\1 \2/p' dist/BUILDINFO) <(bash scripts/build-record.sh) |
      awk '/^[<>]/ {side = $1; name = $2; ver = $3; if (side == "<") rec[name] = ver; else here[name] = ver}
           END {for (n in rec) print n ": recorded " rec[n] ", here " (n in here ? here[n] : "not used");
                for (n in here) if (!(n in rec)) print n ": not recorded, here " here[n]}' | sort)
    if [ -n "$differences" ]; then
      echo "release check: the packages here differ from those of dist/BUILDINFO, so the bytes may differ:"
      sed 's/^/  /' <<<"$differences"
    else
      echo "release check: the packages here are those of dist/BUILDINFO"
    fi
  fi
  one=$(mktemp -d) two=$(mktemp -d "${TMPDIR:-/tmp}/release-check-at-another-path.XXXXXX")
  trap 'rm -rf "$one" "$two"' EXIT
  for d in "$one/src" "$two/a/longer/path/src"; do
    git clone -q . "$d" && git -C "$d" checkout -q "$commit"
  done
  # (Both builds get the caller's RELEASE_URL_BASE, the manifests' address.)
  (cd "$one/src" && umask 022 && TZ=UTC bash scripts/release.sh) > "$one/log" 2>&1 ||
    { cat "$one/log"; exit 1; }
  (cd "$two/a/longer/path/src" && umask 077 && TZ=Pacific/Kiritimati bash scripts/release.sh) > "$two/log" 2>&1 ||
    { cat "$two/log"; exit 1; }
  first=$(cd "$one/src/dist" && sha256sum -- *)
  second=$(cd "$two/a/longer/path/src/dist" && sha256sum -- *)
  echo "$first"
  if [ "$first" != "$second" ]; then
    echo "FAIL: the two builds of $commit differ:"; diff <(echo "$first") <(echo "$second") || true; exit 1
  fi
  echo "release check: two builds of $commit at different paths, umasks and time zones are identical"
  exit 0
fi

# A release is a commit: NOTICES and BUILDINFO name the commit the bytes were built from.
if [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
  echo "release: the work tree has changes; a release is built from a commit only (commit or stash them):" >&2
  git status --short >&2
  exit 1
fi
bash scripts/install-deps.sh release
export LC_ALL=C
version=$(bash scripts/project-version.sh)
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
jobs=$(nproc)
out=build-release
# The Windows installer's identity. The UpgradeCode is the product's for all its versions:
# it never changes (Windows Installer finds the installed version by it). The product and
# package codes are made from it, one per version and one per version and commit.
msi_upgrade_code=4CAF922F-CEDB-45D6-8CF2-8942CC865E17
publisher="env-encryptor developers"
homepage=https://env-encryptor.invalid/
package_identifier=EnvEncryptor.EnvEncryptor  # winget's name of the package
uuid5() { /usr/bin/python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  "$msi_upgrade_code" "$1"; }
# An MSI version is major.minor.build, at most 255.255.65535.
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || ((10#${BASH_REMATCH[1]} > 255 || 10#${BASH_REMATCH[2]} > 255 ||
    10#${BASH_REMATCH[3]} > 65535)); then
  echo "release: $version is not a version an MSI can carry (major and minor at most 255, build at most 65535)" >&2
  exit 1
fi
rm -rf "$out" dist
mkdir -p dist "$out/stage"

cmake -S . -B "$out/linux" -DCMAKE_BUILD_TYPE=Release -DENV_ENCRYPTOR_BUILD_TESTS=OFF -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build "$out/linux" -j "$jobs" >/dev/null
cmake -S . -B "$out/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DENV_ENCRYPTOR_BUILD_TESTS=OFF -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build "$out/windows" -j "$jobs" >/dev/null

pkg() { dpkg-query -W -f='${Version}' "$1"; }
# A version as its upstream project writes it: no Debian epoch, no Debian revision.
upstream() { local v; v=$(pkg "$1"); v=${v#*:}; echo "${v%%-*}"; }
# The NOTICES of one archive: what its programs contain, then the licence texts.
notices() {  # platform, licence files...
  local platform=$1
  shift
  sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@ENV_ENCRYPTOR_COMMIT@/$commit/g" \
    -e "s/@NETTLE_VERSION@/$(upstream nettle-dev)/g" -e "s/@GLIBC_VERSION@/$(upstream libc6-dev)/g" \
    -e "s/@GCC_VERSION@/$(g++ -dumpfullversion)/g" -e "s/@MINGW_GCC_VERSION@/$(upstream g++-mingw-w64-x86-64-posix)/g" \
    -e "s/@MINGW_VERSION@/$(upstream mingw-w64-x86-64-dev)/g" "packaging/NOTICES-$platform.in" |
    sed -e '/@LICENCE_TEXTS@/,$d'
  printf 'Licence texts\n=============\n'
  local f
  for f in "$@"; do
    printf '\n%s\n%s\n\n' "${f%%:*}" "$(printf '%s' "${f%%:*}" | tr -c '\n' -)"
    cat "packaging/licenses/${f#*:}"
  done
}
notices linux "The GNU Lesser General Public License, version 3 (Nettle):LGPL-3.0" \
  "The GNU General Public License, version 3 (which the LGPL version 3 supplements; the GCC runtime):GPL-3.0" \
  "The GNU Lesser General Public License, version 2.1 (the GNU C Library):LGPL-2.1" \
  "The GCC Runtime Library Exception, version 3.1:GCC-exception-3.1" > "$out/NOTICES-linux"
notices windows "The GNU General Public License, version 3 (the GCC runtime):GPL-3.0" \
  "The GCC Runtime Library Exception, version 3.1:GCC-exception-3.1" > "$out/NOTICES-windows"

# The install trees, each in one top folder of the archive's name, archived by Debian's
# Python (its zlib is part of what the bytes depend on).
for platform in windows linux; do
  name=env-encryptor-$version-$platform-x86_64
  root=$out/stage/$name
  cmake --install "$out/$platform" --prefix "$root" >/dev/null
  cp README.md LICENSE "$root/"
  cp "$out/NOTICES-$platform" "$root/NOTICES"
done
# The programs ship stripped; the hardening checks read the build's own copies.
strip --strip-all --remove-section=.comment "$out/stage/env-encryptor-$version-linux-x86_64/bin/"*
x86_64-w64-mingw32-strip --strip-all "$out/stage/env-encryptor-$version-windows-x86_64/bin/"*.exe
/usr/bin/python3 scripts/deterministic_archive.py "dist/env-encryptor-$version-windows-x86_64.zip" \
  "$out/stage/env-encryptor-$version-windows-x86_64"
/usr/bin/python3 scripts/deterministic_archive.py "dist/env-encryptor-$version-linux-x86_64.tar.gz" \
  "$out/stage/env-encryptor-$version-linux-x86_64"

# The Windows installer: an MSI of the Windows install tree's programs, documents and
# PowerShell completer. wixl stamps the clock into the MSI and reads no SOURCE_DATE_EPOCH,
# so it runs (with msibuild) under a clock frozen at the commit's date, over files of that
# date. msibuild adds what wixl cannot write: the PATH entry (the Environment table and its
# two actions) and the package code.
msi=dist/env-encryptor-$version-x64.msi
frozen=(env TZ=UTC faketime -f "@$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')")
windows=$out/stage/env-encryptor-$version-windows-x86_64
find "$windows" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
"${frozen[@]}" wixl -a x64 -D Version="$version" -D ProductCode="$(uuid5 "product $version")" \
  -D UpgradeCode="$msi_upgrade_code" -D Publisher="$publisher" -D Stage="$windows" -o "$msi" \
  packaging/windows/env-encryptor.wxs
"${frozen[@]}" msibuild "$msi" -i packaging/windows/Environment.idt \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)" \
  -s "env-encryptor $version" "$publisher" "x64;1033" "{$(uuid5 "package $version $commit")}"

# The package managers' manifests (Scoop's of the zip, winget's three of the MSI), where
# the address that the files are published at is given: RELEASE_URL_BASE has no default,
# so that no manifest names an address nobody chose.
if [ -n "${RELEASE_URL_BASE:-}" ]; then
  [[ $RELEASE_URL_BASE =~ ^https?://[^[:space:]]+$ ]] ||
    { echo "release: RELEASE_URL_BASE is not an http or https address: $RELEASE_URL_BASE" >&2; exit 1; }
  /usr/bin/python3 scripts/release_manifests.py dist "$version" "$RELEASE_URL_BASE" "$package_identifier" \
    "$publisher" "$homepage" "{$(uuid5 "product $version")}" "{$msi_upgrade_code}"
else
  echo "release: RELEASE_URL_BASE is not set: no winget or Scoop manifest is written"
fi

# The Debian package: the static tool has no runtime dependency.
linux=$out/stage/env-encryptor-$version-linux-x86_64
deb=$out/deb
mkdir -p "$deb/DEBIAN" "$deb/usr/bin" "$deb/usr/share/man/man1" "$deb/usr/share/doc/env-encryptor" \
  "$deb/usr/share/lintian/overrides"
cat > "$deb/usr/share/lintian/overrides/env-encryptor" <<'OVERRIDES'
# Static position-independent executables with no dependency at all, which lintian reads as shared libraries.
env-encryptor: shared-library-lacks-prerequisites [usr/bin/env-decryptor]
env-encryptor: shared-library-lacks-prerequisites [usr/bin/env-editor]
env-encryptor: shared-library-lacks-prerequisites [usr/bin/env-encryptor]
OVERRIDES
# The shell completions where bash, zsh and fish look for a package's own.
mkdir -p "$deb/usr/share/bash-completion/completions" "$deb/usr/share/zsh/vendor-completions" \
  "$deb/usr/share/fish/vendor_completions.d"
cp "$linux/share/bash-completion/completions/"* "$deb/usr/share/bash-completion/completions/"
cp "$linux/share/zsh/vendor-completions/"* "$deb/usr/share/zsh/vendor-completions/"
cp "$linux/share/fish/vendor_completions.d/"* "$deb/usr/share/fish/vendor_completions.d/"
# The git hooks, executable, where lintian accepts them: a package's examples.
mkdir -p "$deb/usr/share/doc/env-encryptor/examples"
cp -p "$linux/share/doc/env-encryptor/examples/pre-commit" "$linux/share/doc/env-encryptor/examples/pre-receive" \
  "$deb/usr/share/doc/env-encryptor/examples/"
for program in env-encryptor env-decryptor env-editor; do
  cp "$linux/bin/$program" "$deb/usr/bin/"
  gzip -9n < "$linux/share/man/man1/$program.1" > "$deb/usr/share/man/man1/$program.1.gz"
done
# The copyright file in Debian's machine-readable format: the project's licence, and what
# the static programs contain, with the licences Debian ships in /usr/share/common-licenses.
{
  cat <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: env-encryptor
Source: the env-encryptor source tree of commit $commit
Comment: The programs are static executables. They contain, linked statically,
 Nettle $(upstream nettle-dev) (LGPL-3.0-or-later OR GPL-2.0-or-later, used under the LGPL;
 /usr/share/common-licenses/LGPL-3 and GPL-3), the GNU C Library $(upstream libc6-dev)
 (LGPL-2.1-or-later; /usr/share/common-licenses/LGPL-2.1) and the runtime libraries of
 GCC $(g++ -dumpfullversion) (GPL-3.0-or-later with the GCC Runtime Library Exception 3.1,
 whose text is below; /usr/share/common-licenses/GPL-3). Their source: Debian's source
 packages nettle, glibc and gcc-12. To relink the programs with another Nettle or C
 library, install it and run scripts/release.sh on the same source tree.

Files: *
Copyright: 2026 the env-encryptor developers
License: Expat
COPYRIGHT
  sed -e '1,2d' -e 's/^$/./' -e 's/^/ /' LICENSE
  printf '\nLicense: GCC-exception-3.1\n'
  sed -e 's/^$/./' -e 's/^/ /' packaging/licenses/GCC-exception-3.1
} > "$deb/usr/share/doc/env-encryptor/copyright"
cat > "$out/changelog" <<CHANGELOG
env-encryptor ($version) stable; urgency=medium

  * Release $version, built from commit $commit.

 -- env-encryptor maintainers <maintainers@env-encryptor.invalid>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
CHANGELOG
gzip -9n < "$out/changelog" > "$deb/usr/share/doc/env-encryptor/changelog.gz"
installed=$(find "$deb/usr" -type f -printf '%s\n' | awk '{k += int(($1 + 1023) / 1024)} END {print k}')
cat > "$deb/DEBIAN/control" <<CONTROL
Package: env-encryptor
Version: $version
Architecture: amd64
Maintainer: env-encryptor maintainers <maintainers@env-encryptor.invalid>
Installed-Size: $installed
Section: utils
Priority: optional
Homepage: $homepage
Description: encrypt a service's env file for deployment, and read it back
 env-encryptor joins a plain env file (KEY=VALUE lines) and KEY=VALUE pairs
 from the command line into one text and writes it as an encrypted env file:
 AES-256-CFB under a key built from the deployment key material, with a fresh
 random IV, as one base64 text. The services that read the file hold the same
 key material.
 .
 env-decryptor is the reading side: it shows what an encrypted env file
 holds, on a pipe, in a new owner-only file, one value or the names only, or
 runs a program with its variables.
 .
 env-editor changes an encrypted env file in an editor, on a private copy that
 is wiped and removed afterwards, or sets and removes values from a script.
 .
 Each program is one static executable with no runtime dependency.
CONTROL
(cd "$deb" && find usr -type f | sort | xargs md5sum > DEBIAN/md5sums)
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -type f -exec chmod 0644 {} +
chmod 0755 "$deb/usr/bin/env-encryptor" "$deb/usr/bin/env-decryptor" "$deb/usr/bin/env-editor" \
  "$deb/usr/share/doc/env-encryptor/examples/pre-commit" "$deb/usr/share/doc/env-encryptor/examples/pre-receive"
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "dist/env-encryptor_${version}_amd64.deb" >/dev/null

# The build record: the commit, its date and every Debian package the build used.
{
  echo "Commit: $commit"
  echo "Source-Date: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%dT%H:%M:%SZ'))"
  echo "Built-With:"
  bash scripts/build-record.sh | sed 's/^/ /'
} > dist/BUILDINFO
summed=$(cd dist && ls)
# shellcheck disable=SC2086  # (the release's names hold no blank)
(cd dist && sha256sum -- $summed > SHA256SUMS)
echo "release $version ($commit):"
(cd dist && cat SHA256SUMS)
