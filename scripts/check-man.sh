#!/usr/bin/env bash
# Checks that a man page says what its program's own help screen says: the same flags,
# long and short, in the same order in OPTIONS, each short flag in the SYNOPSIS, the help
# command there too, and a page that renders without a warning.
# Usage: scripts/check-man.sh path/to/program path/to/program.1
set -euo pipefail
program=$1
page=$2
fail() { echo "FAIL: $page: $*"; exit 1; }
# The flags of the root help screen, as "-i --input-file" lines.
screen=$("$program" -h | sed -n '/^GLOBAL OPTIONS:/,$p' |
  sed -n 's/^   --\([a-z-]*\)[^,]*, -\([a-z]\).*/-\2 --\1/p')
[ -n "$screen" ] || fail "no flags read from the help screen of $program"
# The flags of the man page's OPTIONS section, from its ".BR \-i ", " \-\-input\-file" lines.
options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" |
  sed -n 's/^\.BR \\-\([a-z]\) ", " \\-\\-\([a-z\\-]*\).*/-\1 --\2/p' | sed 's/\\-/-/g')
[ "$screen" = "$options" ] || fail "OPTIONS lists [$(echo $options)], the help screen [$(echo $screen)]"
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$page")
while read -r short long; do
  [ "$short" = -h ] && continue
  grep -qF -- "\\${short}" <<<"$synopsis" || fail "the SYNOPSIS lacks $short"
done <<<"$screen"
grep -qw help <<<"$synopsis" || fail "the SYNOPSIS lacks the help command"
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "renders with warnings: $warnings"
grep -q '^\.TH [A-Z-]* 1 "[0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}" "env-encryptor [0-9.]*"' "$page" || fail "no date and version in .TH"
echo "man page $(basename "$page"): the options of the help screen, a clean rendering"
