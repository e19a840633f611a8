#!/usr/bin/env bash
# Makes, from this source tree, everything a release offers, in dist/:
#   env-encryptor-VERSION-windows-x86_64.zip   the Windows install tree, README.md, NOTICES
#   env-encryptor-VERSION-linux-x86_64.tar.gz  the same for Linux (a static-pie tool)
#   env-encryptor_VERSION_amd64.deb            /usr/bin/env-encryptor and env-decryptor, their man
#                                              pages, NOTICES
#   SHA256SUMS                                 sha256sum over the three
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
  one=$(mktemp -d) two=$(mktemp -d /tmp/release-check-at-another-path.XXXXXX)
  trap 'rm -rf "$one" "$two"' EXIT
  for d in "$one/src" "$two/a/longer/path/src"; do
    git clone -q . "$d" && git -C "$d" checkout -q "$commit"
  done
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

bash scripts/install-deps.sh release
export LC_ALL=C
version=$(bash scripts/project-version.sh)
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
jobs=$(nproc)
out=build-release
rm -rf "$out" dist
mkdir -p dist "$out/stage"

cmake -S . -B "$out/linux" -DCMAKE_BUILD_TYPE=Release -DENV_ENCRYPTOR_BUILD_TESTS=OFF -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build "$out/linux" -j "$jobs" >/dev/null
cmake -S . -B "$out/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DENV_ENCRYPTOR_BUILD_TESTS=OFF -DENV_ENCRYPTOR_WERROR=ON >/dev/null
cmake --build "$out/windows" -j "$jobs" >/dev/null

pkg() { dpkg-query -W -f='${Version}' "$1"; }
sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@ENV_ENCRYPTOR_COMMIT@/$commit/g" \
  -e "s/@NETTLE_VERSION@/$(pkg nettle-dev)/g" -e "s/@GLIBC_VERSION@/$(pkg libc6-dev)/g" \
  -e "s/@GCC_VERSION@/$(pkg g++)/g" -e "s/@MINGW_GCC_VERSION@/$(pkg g++-mingw-w64-x86-64-posix)/g" \
  -e "s/@MINGW_VERSION@/$(pkg mingw-w64-common)/g" packaging/NOTICES.in > "$out/NOTICES"

# The install trees, each in one top folder of the archive's name, archived by Debian's
# Python (its zlib is part of what the bytes depend on).
for platform in windows linux; do
  name=env-encryptor-$version-$platform-x86_64
  root=$out/stage/$name
  cmake --install "$out/$platform" --prefix "$root" >/dev/null
  cp README.md "$out/NOTICES" "$root/"
done
/usr/bin/python3 scripts/deterministic_archive.py "dist/env-encryptor-$version-windows-x86_64.zip" \
  "$out/stage/env-encryptor-$version-windows-x86_64"
/usr/bin/python3 scripts/deterministic_archive.py "dist/env-encryptor-$version-linux-x86_64.tar.gz" \
  "$out/stage/env-encryptor-$version-linux-x86_64"

# The Debian package: the static tool has no runtime dependency.
linux=$out/stage/env-encryptor-$version-linux-x86_64
deb=$out/deb
mkdir -p "$deb/DEBIAN" "$deb/usr/bin" "$deb/usr/share/man/man1" "$deb/usr/share/doc/env-encryptor"
for program in env-encryptor env-decryptor; do
  cp "$linux/bin/$program" "$deb/usr/bin/"
  gzip -9n < "$linux/share/man/man1/$program.1" > "$deb/usr/share/man/man1/$program.1.gz"
done
cp "$out/NOTICES" "$deb/usr/share/doc/env-encryptor/copyright"
installed=$(find "$deb/usr" -type f -printf '%s\n' | awk '{k += int(($1 + 1023) / 1024)} END {print k}')
cat > "$deb/DEBIAN/control" <<CONTROL
Package: env-encryptor
Version: $version
Architecture: amd64
Maintainer: env-encryptor maintainers <maintainers@env-encryptor.invalid>
Installed-Size: $installed
Section: utils
Priority: optional
Description: encrypt a service's env file for deployment
 env-encryptor joins a plain env file (KEY=VALUE lines) and KEY=VALUE pairs from the
 command line into one text and writes it as an encrypted env file: AES-256-CFB under
 a key built from the deployment key material, with a fresh random IV, as one base64
 text. The services that read the file hold the same key material.
 .
 env-decryptor is the reading side: it shows what an encrypted env file holds, on
 a pipe, in a new owner-only file, one value or the names only.
 .
 Each tool is one static executable with no runtime dependency.
CONTROL
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -type f -exec chmod 0644 {} +
chmod 0755 "$deb/usr/bin/env-encryptor" "$deb/usr/bin/env-decryptor"
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "dist/env-encryptor_${version}_amd64.deb" >/dev/null

(cd dist && sha256sum -- *.zip *.tar.gz *.deb > SHA256SUMS)
echo "release $version ($commit):"
(cd dist && cat SHA256SUMS)
