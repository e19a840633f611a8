#!/usr/bin/env bash
# Installs a build into a scratch prefix (or takes an install tree as it is, such as a
# release archive's), builds a consumer of the cipher package against it with
# find_package, runs it, and checks that neither the installed library nor its headers
# carry a test seam.
# Usage: tests/consumer/run.sh BUILD_DIR | --prefix INSTALL_TREE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if [ "$1" = --prefix ]; then
  ln -s "$(realpath "$2")" "$prefix/install"
else
  cmake --install "$(realpath "$1")" --prefix "$prefix/install" >/dev/null
fi
cmake -S "$here" -B "$prefix/build" -DCMAKE_PREFIX_PATH="$prefix/install" >/dev/null
cmake --build "$prefix/build" >/dev/null
"$prefix/build/consumer"
lib=$(find -L "$prefix/install" -name libenv_cipher.a)
[ -n "$lib" ] || { echo "FAIL: no libenv_cipher.a installed"; exit 1; }
hooks=$(nm -C "$lib" | grep -E 'wipeObserver|randomSourceOverride' || true)
[ -z "$hooks" ] || { echo "FAIL: the installed library carries test hooks:"; echo "$hooks"; exit 1; }
if grep -rlE 'wipeObserver|randomSourceOverride|TEST_SEAMS' "$prefix/install/include"; then
  echo "FAIL: the installed headers name test hooks"; exit 1
fi
echo "consumer: the installed library and headers carry no test hook"
