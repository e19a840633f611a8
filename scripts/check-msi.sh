#!/usr/bin/env bash
# The Windows installer of a release, installed as a Windows user or an administrator
# installs it, under wine in a fresh prefix of its own: msiexec /i puts the three programs
# on the system PATH, a newer version replaces an older one in place, the same version
# again changes nothing, a downgrade is refused and keeps what is there, msiexec /x
# removes all of it.
# The newer version is built here: a scratch clone of the commit with one commit that
# raises the version (release.sh builds only a commit).
# Usage: scripts/check-msi.sh DIST
set -euo pipefail
dist=$(realpath "$1")
cd "$(dirname "$0")/.."
version=$(bash scripts/project-version.sh)
msi=$dist/env-encryptor-$version-x64.msi
[ -f "$msi" ] || { echo "check-msi: no $msi" >&2; exit 1; }
fail() { echo "check-msi: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEPREFIX="$work/prefix" WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wineserver -w
mkdir "$work/cwd"

# The next version, from the same commit with the version raised by one build.
IFS=. read -r major minor build <<<"$version"
next=$major.$minor.$((build + 1))
git clone -q . "$work/next"
sed -i "s/^project(env_encryptor VERSION $version /project(env_encryptor VERSION $next /" "$work/next/CMakeLists.txt"
git -C "$work/next" -c user.name=check -c user.email=check@invalid commit -qam "version $next"
(cd "$work/next" && bash scripts/release.sh) > "$work/next.log" 2>&1 || { cat "$work/next.log"; fail "the release of $next"; }
newer=$work/next/dist/env-encryptor-$next-x64.msi

# (Run from a folder of nothing but the test's own files: wine's cmd reads the empty PATH
# element that its removal of an entry leaves as the current folder.)
run() { (cd "$work/cwd" && wine "$@" 2>&1) | tr -d '\r'; }
# The install folder, and what a new cmd finds by the programs' names alone.
folder="$WINEPREFIX/drive_c/Program Files/env-encryptor"
versions() {
  wineserver -w
  run cmd /c "env-decryptor --version & env-editor --version & env-encryptor -h" | head -3
}
# The installed decryptor's version, run by its path: once an upgrade has removed the old
# entry and written it again, wine leaves an empty element in PATH, which its cmd's search
# stops at (Windows' does not).
installed() { run "C:\\Program Files\\env-encryptor\\bin\\env-decryptor.exe" --version; }
# The system PATH as the registry holds it (wine does not broadcast the change), and how
# often the install folder is an element of it.
path_value() {
  run reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH |
    sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
bin_elements() { path_value | tr ';' '\n' | grep -ci '^C:\\Program Files\\env-encryptor\\bin\\\?$' || true; }
# The uninstall entries (Apps & features) of the product's name.
entries() {
  local key n=0
  while read -r key; do
    run reg query "$key" /v DisplayName | grep -q 'REG_SZ *env-encryptor$' && n=$((n + 1))
  done < <(run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' | grep '^HKEY_')
  echo "$n"
}
expect_status() {  # status, then the command
  local want=$1 got=0
  shift
  wine "$@" >/dev/null 2>&1 || got=$?
  wineserver -w
  [ "$got" = "$want" ] || fail "$* ended with $got, not $want"
}

expect_status 0 msiexec /i "$(winepath -w "$msi")" /qn
[ -f "$folder/bin/env-editor.exe" ] && [ -f "$folder/README.md" ] && [ -f "$folder/completions/env-tools.ps1" ] ||
  fail "the files are not in $folder"
got=$(versions)
[ "$got" = "$(printf 'env-decryptor %s\nenv-editor %s\nNAME:' "$version" "$version")" ] ||
  fail "the programs by name: $got"
[ "$(bin_elements)" = 1 ] || fail "the PATH holds the bin folder $(bin_elements) times: $(path_value)"
[ "$(entries)" = 1 ] || fail "$(entries) uninstall entries"
# A round trip with the installed programs.
printf 'GREETING=hello from the installed programs\n' > "$work/app.env"
export ENV_ENCRYPTOR_KEY_MATERIAL=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4 ENV_ENCRYPTOR_KEY_MASK=00
run cmd /c "env-encryptor -i $(winepath -w "$work/app.env")" >/dev/null
got=$(run cmd /c "env-decryptor -i $(winepath -w "$work/app.cenv") -g GREETING")
[ "$got" = "hello from the installed programs" ] || fail "the round trip gave: $got"

# A newer version replaces it; the same version again changes nothing. (Wine's repair,
# msiexec /fa, ends with 1605 for any installed product: it is not tried here.)
expect_status 0 msiexec /i "$(winepath -w "$newer")" /qn
[ "$(installed)" = "env-decryptor.exe $next" ] || fail "after the upgrade: $(installed)"
[ "$(bin_elements)" = 1 ] || fail "after the upgrade the PATH holds the bin folder $(bin_elements) times"
[ "$(entries)" = 1 ] || fail "after the upgrade: $(entries) uninstall entries"
expect_status 0 msiexec /i "$(winepath -w "$newer")" /qn
[ "$(installed)" = "env-decryptor.exe $next" ] || fail "after the same version again: $(installed)"
[ "$(entries)" = 1 ] || fail "after the same version again: $(entries) uninstall entries"
[ "$(bin_elements)" = 1 ] || fail "after the same version again the PATH holds the bin folder $(bin_elements) times"
# The older one is refused (1603, which wine reports as 67) and changes nothing.
got=0
wine msiexec /i "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || got=$?
wineserver -w
[ "$got" = 1603 ] || [ "$got" = 67 ] || fail "the downgrade ended with $got"
[ "$(installed)" = "env-decryptor.exe $next" ] || fail "after the downgrade: $(installed)"

# msiexec /x removes the files, the PATH element and the entry.
expect_status 0 msiexec /x "$(winepath -w "$newer")" /qn
[ ! -e "$folder" ] || fail "$folder is still there: $(find "$folder")"
[ "$(bin_elements)" = 0 ] || fail "after the removal the PATH still holds the bin folder: $(path_value)"
[ "$(entries)" = 0 ] || fail "after the removal: $(entries) uninstall entries"
echo "check-msi: $version installs, $next replaces it, the downgrade is refused, the removal leaves nothing"
