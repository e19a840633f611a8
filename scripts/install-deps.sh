#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Usage: scripts/install-deps.sh [native|windows|fuzz|release|all]   (default: native)
set -euo pipefail
want=${1:-native}
pkgs=(cmake g++ make pkg-config nettle-dev libgtest-dev openssl)
case "$want" in
  windows) pkgs=(cmake make g++-mingw-w64-x86-64 googletest wine wine64) ;;
  fuzz) pkgs=(cmake make nettle-dev clang-19 libclang-rt-19-dev) ;;
  release) pkgs+=(g++-mingw-w64-x86-64 git python3 groff-base lintian wixl msitools faketime) ;;
  # vim, neovim and nvi: the editor's tests run the editors that keep copies of their own;
  # strace: they watch the order of its durable write; python3-dotenv: the env text is
  # read as that reader reads it; python3-cryptography: format 2 is read back as a reader
  # outside the project reads it; zsh and jq: they read the --format outputs; bash-completion:
  # a command completed after --; fish: its
  # completions are driven; pass, gnupg and keyutils: a key setting given as a command reads
  # a real store.
  all) pkgs+=(g++-mingw-w64-x86-64 googletest wine wine64 clang-19 libclang-rt-19-dev valgrind git python3 groff-base
    lintian wixl msitools faketime python3-jsonschema python3-yaml vim neovim nvi strace python3-dotenv python3-cryptography zsh jq fish bash-completion pass gnupg keyutils) ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
