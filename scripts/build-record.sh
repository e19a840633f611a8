#!/usr/bin/env bash
# Prints the Debian packages whose files a release build runs, links or reads, each with
# its exact version ("package version", sorted): found with dpkg -S from the tools and
# libraries the build actually uses, not from a list kept by hand.
# Usage: scripts/build-record.sh
set -euo pipefail
files=()
tool() { local p; p=$(command -v "$1") && files+=("$(realpath "$p")"); }
for t in cmake make g++ gcc x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-windres \
    x86_64-w64-mingw32-strip strip dpkg-deb gzip xz git /usr/bin/python3 wixl msibuild faketime; do
  tool "$t"
done
# What the compilers run (their compiler proper, assembler, linker) and link.
for cc in g++ x86_64-w64-mingw32-g++-posix; do
  for prog in cc1plus as ld collect2 lto-wrapper; do
    p=$("$cc" -print-prog-name="$prog")
    [[ "$p" == /* ]] || p=$(command -v "$p" || true)
    [ -n "$p" ] && [ -e "$p" ] && files+=("$(realpath "$p")")
  done
done
for lib in libstdc++.a libgcc.a libgcc_eh.a libc.a libm.a crt1.o rcrt1.o crti.o crtbeginS.o libnettle.a; do
  p=$(g++ -print-file-name="$lib")
  [ -e "$p" ] && files+=("$(realpath "$p")")
done
for lib in libstdc++.a libgcc.a libgcc_eh.a libssp.a libwinpthread.a libmsvcrt.a libkernel32.a libbcrypt.a \
    libadvapi32.a crt2.o; do
  p=$(x86_64-w64-mingw32-g++-posix -print-file-name="$lib")
  [ -e "$p" ] && files+=("$(realpath "$p")")
done
files+=("$(realpath /usr/include/nettle/aes.h)")
# The Python modules that write the archives.
while read -r f; do files+=("$(realpath "$f")"); done < <(/usr/bin/python3 -c \
  'import gzip, os, tarfile, zipfile; print("\n".join(m.__file__ for m in (gzip, os, tarfile, zipfile)))')
# The shared libraries of the tools that write the archives and the packages (zlib for
# Python's gzip and zip, liblzma for dpkg-deb, libmsi and libgcab for wixl and msibuild),
# and the library that freezes their clock.
for bin in /usr/bin/python3 "$(command -v dpkg-deb)" "$(command -v wixl)" "$(command -v msibuild)"; do
  while read -r lib; do files+=("$(realpath "$lib")"); done < <(ldd "$(realpath "$bin")" | awk '$3 ~ /^\// {print $3}')
done
while read -r lib; do files+=("$(realpath "$lib")"); done < <(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so')
declare -A seen=()
for f in "${files[@]}"; do
  pkg=$(dpkg -S "$f" 2>/dev/null | head -n1 | cut -d: -f1) || true
  if [ -z "$pkg" ]; then
    # A file reached through a symbolic link of its folder: ask by the path dpkg knows.
    pkg=$(dpkg -S "$(basename "$f")" 2>/dev/null | grep -F "$(basename "$(dirname "$f")")" | head -n1 | cut -d: -f1) || true
  fi
  [ -n "$pkg" ] && seen[$pkg]=1
done
for pkg in "${!seen[@]}"; do
  dpkg-query -W -f='${Package} ${Version}\n' "$pkg"
done | sort -u
