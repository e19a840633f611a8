#!/usr/bin/env bash
# Whole-process comparison of both programs, in one run on the same files: env-encryptor
# against `openssl enc` doing the same work (AES-256-CFB and one-line base64), env-decryptor
# against `openssl enc -d` on the same encrypted file and against a floor program that checks
# nothing (bench/floor_decrypt.cpp: table base64, Nettle's CFB), both against the machine's CFB-only
# AES rate, their peak memory, and their start-up (instructions, with callgrind) against
# /bin/true: each program on a 9-byte env file, and the reading side running a program
# (its instructions up to the exec). Runs alternate between the two sides; figures are
# medians.
# Format 2 (ENV_ENCRYPTOR_FORMAT=2) against format 1, both ways, on the same 256 MiB text.
# A 64 MiB file of four long values decrypted on all cores against age -d (installed from
# Debian's package; its rows are left out, with a line, where it cannot be), against one
# core, and the peak memory of the decryptor and the editor on it; the threads started.
# With BASELINE=FOLDER (the README's build of another commit, the one before a change) the
# start-up counts are compared with that build's too, in the same run.
# Usage: bench/compare.sh [build folder]   (default: build, the README's build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
tool=$build/env-encryptor/env-encryptor
reader=$build/env-decryptor/env-decryptor
editor=$build/env-editor/env-editor
[ -x "$tool" ] && [ -x "$reader" ] || { echo "no programs in $build: run the README's build first"; exit 1; }
need=()
command -v openssl >/dev/null || need+=(openssl)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
command -v g++ >/dev/null || need+=(g++)
dpkg-query -W -f='${Status}' nettle-dev 2>/dev/null | grep -q "install ok installed" || need+=(nettle-dev)
command -v age >/dev/null || need+=(age)
command -v strace >/dev/null || need+=(strace)
command -v taskset >/dev/null || need+=(util-linux)
if ((${#need[@]})); then
  # (One package missing from the mirror must not stop the others: age's rows say so.)
  DEBIAN_FRONTEND=noninteractive apt-get update -qq && { apt-get install -y -qq "${need[@]}" >/dev/null ||
    for p in "${need[@]}"; do apt-get install -y -qq "$p" >/dev/null || true; done; }
fi

runs=${RUNS:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4  # a benchmark key, not a secret
iv=000102030405060708090a0b0c0d0e0f
export ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00
size=$((256 << 20))
# An env text is text: random base64 in lines, so that the reading side's printable rule
# runs over every byte as it does for a real file.
# (The last head stops base64 early: no failure of the pipe.)
(set +o pipefail; head -c $((size * 3 / 4)) /dev/urandom | base64 -w 76 | head -c $size > "$work/big.env")
g++ -std=c++23 -O2 -o "$work/floor" bench/floor_decrypt.cpp -lnettle
printf 'A=1\nB=22\n' > "$work/small.env"   # 9 bytes
"$tool" -i "$work/big.env" -o "$work/big.cenv"
"$tool" -i "$work/small.env" -o "$work/small.cenv"
file_iv=$(head -c 24 "$work/big.cenv" | base64 -d | od -An -tx1 -N16 | tr -d ' \n')
ENV_ENCRYPTOR_FORMAT=2 "$tool" -i "$work/big.env" -o "$work/big2.cenv"
baseline=${BASELINE:+$(realpath "$BASELINE")}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
wall() {  # wall seconds of one run of "$@" (to the millisecond: /usr/bin/time's 10 ms steps
  # were a tenth of the shortest runs), output files removed first
  rm -f "$work"/*.out
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
}
peak() {  # peak resident kilobytes of one run of "$@"
  rm -f "$work"/*.out
  /usr/bin/time -f %M -o "$work/m" "$@" >/dev/null 2>&1
  cat "$work/m"
}
tool_big=("$tool" -i "$work/big.env" -o "$work/big.out")
ossl_big=(openssl enc -aes-256-cfb -K $key -iv $iv -a -A -in "$work/big.env" -out "$work/big.out")
# The reading side to a file through its standard output, as `> out` does; openssl reads
# the same text (the IV's bytes decrypt along, the same work).
reader_big=(sh -c '"$0" -i "$1" > "$2"' "$reader" "$work/big.cenv" "$work/big.out")
ossl_dec=(openssl enc -d -aes-256-cfb -K $key -iv "$file_iv" -a -A -in "$work/big.cenv" -out "$work/big.out")
floor_dec=(sh -c '"$0" "$1" "$2" > "$3"' "$work/floor" "$work/big.cenv" "$key" "$work/big.out")

cat "$work/big.env" "$work/big.cenv" > /dev/null  # in the page cache for both
# Alternating, so that both sides of a pair meet the same state of the machine; each pair
# in a loop of its own, started once the files written before it (the inputs, the loop
# before) have reached the disk.
sync
for i in $(seq "$runs"); do
  wall "${tool_big[@]}" >> "$work/tool.times"
  wall "${ossl_big[@]}" >> "$work/ossl.times"
done
# The same decryption with a previous key set (a rotation window): the file is under the
# current key, so the previous one is only tried on its first bytes.
reader_prev=(env ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL=1111111111111111111111111111111111111111111111111111111111111111
  ENV_ENCRYPTOR_PREVIOUS_KEY_MASK=00 "${reader_big[@]}")
sync
for i in $(seq "$runs"); do
  wall "${reader_big[@]}" >> "$work/reader.times"
  wall "${reader_prev[@]}" >> "$work/reader_prev.times"
  wall "${ossl_dec[@]}" >> "$work/ossld.times"
  wall "${floor_dec[@]}" >> "$work/floor.times"
done
"${reader_big[@]}" && cmp -s "$work/big.out" <({ cat "$work/big.env"; echo; }) ||
  { echo "the reading side did not give the text back"; exit 1; }
# Format 2 against format 1: the decryption to a file, and the encryption.
reader_big2=(sh -c '"$0" -i "$1" > "$2"' "$reader" "$work/big2.cenv" "$work/big.out")
tool_big2=(env ENV_ENCRYPTOR_FORMAT=2 "$tool" -i "$work/big.env" -o "$work/big.out")
sync
for i in $(seq "$runs"); do
  wall "${reader_big[@]}" >> "$work/reader1.times"
  wall "${reader_big2[@]}" >> "$work/reader2.times"
  wall "${tool_big[@]}" >> "$work/tool1.times"
  wall "${tool_big2[@]}" >> "$work/tool2.times"
done
"${reader_big2[@]}" && cmp -s "$work/big.out" <({ cat "$work/big.env"; echo; }) ||
  { echo "the reading side did not give format 2's text back"; exit 1; }
t_reader1=$(median < "$work/reader1.times")
t_reader2=$(median < "$work/reader2.times")
t_tool1=$(median < "$work/tool1.times")
t_tool2=$(median < "$work/tool2.times")
t_tool=$(median < "$work/tool.times")
t_ossl=$(median < "$work/ossl.times")
t_reader=$(median < "$work/reader.times")
t_reader_prev=$(median < "$work/reader_prev.times")
t_ossld=$(median < "$work/ossld.times")
t_floor=$(median < "$work/floor.times")
cfb_kbs=$(openssl speed -evp aes-256-cfb -bytes 16384 2>/dev/null | awk '/^AES-256-CFB/ {sub("k","",$NF); print $NF}')
rate() { awk -v s=$size -v t="$1" 'BEGIN {printf "%.0f", s / t / 1e6}'; }
rate_cfb=$(awk -v k="$cfb_kbs" 'BEGIN {printf "%.0f", k * 1000 / 1e6}')

peak_tool=$(peak "${tool_big[@]}")
peak_reader=$(peak "$reader" -i "$work/big.cenv")
cenv_size=$(stat -c %s "$work/big.cenv")

count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ {print $NF}'; }
# A run of a program: what the reading side costs up to the exec.
count_to_exec() {
  valgrind --tool=callgrind --dump-before=execve --callgrind-out-file="$work/cg" "$@" >/dev/null 2>&1 || true
  awk '/^summary:/ {print $2}' "$work/cg.1"
  rm -f "$work"/cg*
}
i_true=$(count /bin/true)
# (The encryptor's output made new each time: replacing a file costs more than making one.)
i_tool=$(rm -f "$work/small.out" && count "$tool" -i "$work/small.env" -o "$work/small.out")
i_reader=$(count "$reader" -i "$work/small.cenv")
i_run=$(count_to_exec "$reader" -i "$work/small.cenv" -- /bin/true)
# The editor up to the exec of its editor: the forked child's dump holds what the parent
# did before the fork too.
edit_to_exec() {
  EDITOR=/bin/true valgrind --tool=callgrind --dump-before=execve --callgrind-out-file="$work/ed.%p" \
    "$editor" -i "$work/small.cenv" >/dev/null 2>&1 || true
  for f in "$work"/ed.*.1; do awk '/^summary:/ {print $2}' "$f"; done | sort -g | tail -1
  rm -f "$work"/ed.*
}
i_edit=$(edit_to_exec)
if [ -n "$baseline" ]; then
  i_tool_base=$(rm -f "$work/small.out" && count "$baseline/env-encryptor/env-encryptor" -i "$work/small.env" \
    -o "$work/small.out")
  i_run_base=$(count_to_exec "$baseline/env-decryptor/env-decryptor" -i "$work/small.cenv" -- /bin/true)
fi
# -s on a 1 MiB env file against a decrypt and an encrypt of it.
awk 'BEGIN { for (i = 1; n < 1048576; i++) { s = sprintf("VARIABLE_%d=value-%d-%030d", i, i, i); n += length(s) + 1; print s } }' \
  > "$work/mid.env"
"$tool" -i "$work/mid.env" -o "$work/mid.cenv"
cp "$work/mid.cenv" "$work/mid-edit.cenv"
# Ten of each a run, so that a short run's noise does not decide the ratio.
edit_set=(sh -c 'for i in 0 1 2 3 4 5 6 7 8 9; do cp "$1" "$2" && "$0" -i "$2" -s NEW=1 || exit 1; done' "$editor" \
  "$work/mid.cenv" "$work/mid-edit.cenv")
round=(sh -c 'for i in 0 1 2 3 4 5 6 7 8 9; do cp "$1" "$2" && "$0" -i "$2" > "$3" && "$4" -i "$3" -o "$2" || exit 1; done' \
  "$reader" "$work/mid.cenv" "$work/mid-edit.cenv" "$work/mid.plain" "$tool")
sync
for i in $(seq "$runs"); do
  wall "${edit_set[@]}" >> "$work/edit.times"
  wall "${round[@]}" >> "$work/round.times"
done
rm -f "$work/mid.plain"
t_edit=$(median < "$work/edit.times")
t_round=$(median < "$work/round.times")
# --format sh and json on a 64 MiB env text against its plain decryption to a file.
awk 'BEGIN { for (i = 1; n < 67108864; i++) { s = sprintf("VARIABLE_%d=value-%d-%030d", i, i, i); n += length(s) + 1; print s } }' \
  > "$work/fmt.env"
"$tool" -i "$work/fmt.env" -o "$work/fmt.cenv"
plain_fmt=(sh -c '"$0" -i "$1" > "$2"' "$reader" "$work/fmt.cenv" "$work/fmt.out")
sh_fmt=(sh -c '"$0" -i "$1" --format sh > "$2"' "$reader" "$work/fmt.cenv" "$work/fmt.out")
json_fmt=(sh -c '"$0" -i "$1" --format json > "$2"' "$reader" "$work/fmt.cenv" "$work/fmt.out")
sync
for i in $(seq "$runs"); do
  wall "${plain_fmt[@]}" >> "$work/fmt_plain.times"
  wall "${sh_fmt[@]}" >> "$work/fmt_sh.times"
  wall "${json_fmt[@]}" >> "$work/fmt_json.times"
done
rm -f "$work/fmt.env" "$work/fmt.out"
# env-editor --merge on three 1 MiB texts (20,000 variables, 100 changed on each side; ten
# runs) against a decrypt plus an encrypt of one (ten runs).
for side in base ours theirs; do
  awk -v side=$side 'BEGIN { for (i = 1; i <= 20000; i++) {
      v = sprintf("value-%d-%030d", i, i)
      if (side == "ours" && i % 200 == 0) v = v "-ours"
      if (side == "theirs" && i % 200 == 100) v = v "-theirs"
      printf "VARIABLE_%d=%s\n", i, v } }' > "$work/$side.env"
  "$tool" -i "$work/$side.env" -o "$work/$side.cenv"
done
merge=(sh -c 'for i in 0 1 2 3 4 5 6 7 8 9; do cp "$1" "$2" && "$0" --merge "$3" "$2" "$4" || exit 1; done' \
  "$editor" "$work/ours.cenv" "$work/merged.cenv" "$work/base.cenv" "$work/theirs.cenv")
round1=(sh -c 'for i in 0 1 2 3 4 5 6 7 8 9; do cp "$1" "$2" && "$0" -i "$2" > "$3" && "$4" -i "$3" -o "$2" || exit 1; done' \
  "$reader" "$work/ours.cenv" "$work/merged.cenv" "$work/merged.plain" "$tool")
sync
for i in $(seq "$runs"); do
  wall "${merge[@]}" >> "$work/merge.times"
  wall "${round1[@]}" >> "$work/round1.times"
done
rm -f "$work/merged.plain" "$work"/{base,ours,theirs}.env
t_merge=$(median < "$work/merge.times")
t_round1=$(median < "$work/round1.times")
t_fplain=$(median < "$work/fmt_plain.times")
t_fsh=$(median < "$work/fmt_sh.times")
t_fjson=$(median < "$work/fmt_json.times")
i_ossl=$(count openssl enc -aes-256-cfb -K $key -iv $iv -a -A -in "$work/small.env" -out "$work/small.out")

# A 64 MiB env file of four long values, decrypted on all cores: against age -d of the same
# text (encrypted to an X25519 key), against the same program on one core, and against
# the BASELINE build; to /dev/null and to a file.
for v in 1 2 3 4; do
  printf 'VALUE_%d=' "$v"
  (set +o pipefail; head -c $((12 << 20)) /dev/urandom | base64 -w 0 | head -c $(((16 << 20) - 9)))
  echo
done > "$work/huge.env"
"$tool" -i "$work/huge.env" -o "$work/huge.cenv"
huge_size=$(stat -c %s "$work/huge.cenv")
to_null=(sh -c '"$0" -i "$1" > /dev/null' "$reader" "$work/huge.cenv")
to_file=(sh -c '"$0" -i "$1" > "$2"' "$reader" "$work/huge.cenv" "$work/huge.out")
one_core=(taskset -c "$(taskset -pc $$ | awk -F': ' '{split($2, c, "[,-]"); print c[1]}')" "${to_null[@]}")
have_age=$(command -v age >/dev/null && echo yes || true)
if [ -n "$have_age" ]; then
  age-keygen -o "$work/age.key" 2>/dev/null
  age -r "$(age-keygen -y "$work/age.key")" -o "$work/huge.age" "$work/huge.env"
  age_null=(sh -c 'age -d -i "$0" "$1" > /dev/null' "$work/age.key" "$work/huge.age")
  age_file=(sh -c 'age -d -i "$0" "$1" > "$2"' "$work/age.key" "$work/huge.age" "$work/huge.out")
fi
if [ -n "$baseline" ]; then base_null=(sh -c '"$0" -i "$1" > /dev/null' "$baseline/env-decryptor/env-decryptor" "$work/huge.cenv"); fi
cat "$work/huge.cenv" "$work/huge.env" > /dev/null
sync
for i in $(seq "$runs"); do
  wall "${to_null[@]}" >> "$work/huge_null.times"
  wall "${one_core[@]}" >> "$work/huge_one.times"
  if [ -n "$have_age" ]; then wall "${age_null[@]}" >> "$work/age_null.times"; fi
  if [ -n "$baseline" ]; then wall "${base_null[@]}" >> "$work/huge_base.times"; fi
done
sync
for i in $(seq "$runs"); do
  wall "${to_file[@]}" >> "$work/huge_file.times"
  if [ -n "$have_age" ]; then wall "${age_file[@]}" >> "$work/age_file.times"; fi
done
"${to_file[@]}" && cmp -s "$work/huge.out" <({ cat "$work/huge.env"; echo; }) ||
  { echo "the 64 MiB text did not come back"; exit 1; }
t_hnull=$(median < "$work/huge_null.times")
t_hone=$(median < "$work/huge_one.times")
t_hfile=$(median < "$work/huge_file.times")
if [ -n "$have_age" ]; then t_anull=$(median < "$work/age_null.times") t_afile=$(median < "$work/age_file.times"); fi
if [ -n "$baseline" ]; then t_hbase=$(median < "$work/huge_base.times"); fi
peak_huge=$(peak "$reader" -i "$work/huge.cenv")
# The editor on it: a re-keying and one -s, each on a copy.
cp "$work/huge.cenv" "$work/huge-edit.cenv"
peak_rekey=$(ENV_ENCRYPTOR_NEW_KEY_MATERIAL=$key ENV_ENCRYPTOR_NEW_KEY_MASK=01 peak "$editor" -i "$work/huge-edit.cenv" --rekey)
cp "$work/huge.cenv" "$work/huge-edit.cenv"
peak_set=$(peak "$editor" -i "$work/huge-edit.cenv" -s NEW=1)
rm -f "$work/huge-edit.cenv" "$work/huge.out"
# The threads a run starts: none for a small file, the cores' (at most 16) for a large one.
threads() { strace -f -qq -e trace=clone,clone3 -o "$work/st" "$@" >/dev/null 2>&1; grep -c 'clone' "$work/st" || true; }
n_small=$(threads "$reader" -i "$work/small.cenv")
n_huge=$(threads "$reader" -i "$work/huge.cenv")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# The verdict on the exact ratio, not on its rounded figure.
verdict() { awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN {print a / b <= g ? "met" : "NOT met"}'; }
row() { printf '| %-44s | %-28s | %-6s | %-9s | %-7s |\n' "$@"; }
echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
# The start-up counts grow with the environment, for /bin/true and the programs alike
# (the C library's start reads each variable), so the figures say how large it was.
echo "environment: $(env -0 | tr -cd '\0' | wc -c) variables, $(env -0 | wc -c) bytes"
echo "input: a 256 MiB text (random base64 in lines; a $cenv_size-byte encrypted file); medians of $runs alternating runs"
echo
row measure figures ratio goal result
echo "|----------------------------------------------|------------------------------|--------|-----------|---------|"
row "start-up: env-encryptor vs /bin/true" "$i_tool vs $i_true instr." "$(ratio "$i_tool" "$i_true")" "<= 0.55" \
  "$(verdict "$i_tool" "$i_true" 0.55)"
row "start-up: env-decryptor to a pipe vs /bin/true" "$i_reader vs $i_true instr." "$(ratio "$i_reader" "$i_true")" \
  "<= 0.55" "$(verdict "$i_reader" "$i_true" 0.55)"
row "start-up: env-decryptor up to the exec" "$i_run vs $i_true instr." "$(ratio "$i_run" "$i_true")" "<= 0.55" \
  "$(verdict "$i_run" "$i_true" 0.55)"
row "start-up: env-editor up to the exec of its editor" "$i_edit vs $i_true instr." "$(ratio "$i_edit" "$i_true")" \
  "<= 0.60" "$(verdict "$i_edit" "$i_true" 0.6)"
row "-s on 1 MiB (ten runs): env-editor vs decrypt + encrypt" "${t_edit} s vs ${t_round} s" "$(ratio "$t_edit" "$t_round")" \
  "<= 2.00" "$(verdict "$t_edit" "$t_round" 2.0)"
row "64 MiB: --format sh vs the plain decryption" "${t_fsh} s vs ${t_fplain} s" "$(ratio "$t_fsh" "$t_fplain")" \
  "<= 1.50" "$(verdict "$t_fsh" "$t_fplain" 1.5)"
row "64 MiB: --format json vs the plain decryption" "${t_fjson} s vs ${t_fplain} s" "$(ratio "$t_fjson" "$t_fplain")" \
  "<= 1.50" "$(verdict "$t_fjson" "$t_fplain" 1.5)"
row "1 MiB x 3 (ten runs): --merge vs decrypt + encrypt" "${t_merge} s vs ${t_round1} s" \
  "$(ratio "$t_merge" "$t_round1")" "<= 3.00" "$(verdict "$t_merge" "$t_round1" 3.0)"
row "256 MiB: env-decryptor vs openssl enc -d" "${t_reader} s vs ${t_ossld} s" "$(ratio "$t_reader" "$t_ossld")" \
  "<= 0.75" "$(verdict "$t_reader" "$t_ossld" 0.75)"
row "256 MiB: env-decryptor, previous key set vs not" "${t_reader_prev} s vs ${t_reader} s" \
  "$(ratio "$t_reader_prev" "$t_reader")" "<= 1.05" "$(verdict "$t_reader_prev" "$t_reader" 1.05)"
row "256 MiB: env-decryptor vs a floor that checks nothing" "${t_reader} s vs ${t_floor} s" \
  "$(ratio "$t_reader" "$t_floor")" "<= 0.40" "$(verdict "$t_reader" "$t_floor" 0.4)"
row "peak memory: env-decryptor / encrypted file" "$peak_reader KB" "$(ratio "$((peak_reader * 1024))" "$cenv_size")" \
  "<= 1.50" "$(verdict "$((peak_reader * 1024))" "$cenv_size" 1.5)"
row "256 MiB: env-encryptor vs openssl enc" "${t_tool} s vs ${t_ossl} s" "$(ratio "$t_tool" "$t_ossl")" "0.64-0.70" \
  "$(verdict "$t_tool" "$t_ossl" 0.75)"  # within noise of the figures before
row "peak memory: env-encryptor / input" "$peak_tool KB" "$(ratio "$((peak_tool * 1024))" "$size")" "<= 1.56" \
  "$(verdict "$((peak_tool * 1024))" "$size" 1.56)"
row "256 MiB: env-decryptor, format 2 vs format 1" "${t_reader2} s vs ${t_reader1} s" \
  "$(ratio "$t_reader2" "$t_reader1")" "<= 1.20" "$(verdict "$t_reader2" "$t_reader1" 1.2)"
row "256 MiB: env-encryptor, format 2 vs format 1" "${t_tool2} s vs ${t_tool1} s" "$(ratio "$t_tool2" "$t_tool1")" \
  "<= 1.20" "$(verdict "$t_tool2" "$t_tool1" 1.2)"
if [ -n "$baseline" ]; then
  more() { awk -v a="$1" -v b="$2" 'BEGIN {print a - b <= 500 ? "met" : "NOT met"}'; }
  row "start-up: env-encryptor vs BASELINE" "$i_tool vs $i_tool_base instr." "$(printf %+d $((i_tool - i_tool_base)))" "<= +500" \
    "$(more "$i_tool" "$i_tool_base")"
  row "start-up: env-decryptor to the exec vs BASELINE" "$i_run vs $i_run_base instr." "$(printf %+d $((i_run - i_run_base)))" \
    "<= +500" "$(more "$i_run" "$i_run_base")"
fi
if [ -n "$have_age" ]; then
  row "64 MiB to /dev/null: env-decryptor vs age -d" "${t_hnull} s vs ${t_anull} s" "$(ratio "$t_hnull" "$t_anull")" \
    "<= 1.00" "$(verdict "$t_hnull" "$t_anull" 1.0)"
  row "64 MiB to a file: env-decryptor vs age -d" "${t_hfile} s vs ${t_afile} s" "$(ratio "$t_hfile" "$t_afile")" \
    "<= 1.00" "$(verdict "$t_hfile" "$t_afile" 1.0)"
else
  echo "(age is not installed and its package could not be: the two rows against age -d are left out)"
fi
if [ "$(nproc)" -ge 4 ]; then
  row "64 MiB to /dev/null: all cores vs one core" "${t_hnull} s vs ${t_hone} s" "$(ratio "$t_hnull" "$t_hone")" \
    "<= 0.50" "$(verdict "$t_hnull" "$t_hone" 0.5)"
  if [ -n "$baseline" ]; then
    row "64 MiB to /dev/null: vs BASELINE (one thread)" "${t_hnull} s vs ${t_hbase} s" \
      "$(ratio "$t_hnull" "$t_hbase")" "<= 0.50" "$(verdict "$t_hnull" "$t_hbase" 0.5)"
  fi
else
  echo "(fewer than 4 cores: the rows against one thread have no goal here)"
fi
row "peak memory: env-decryptor / 64 MiB's file" "$peak_huge KB" "$(ratio "$((peak_huge * 1024))" "$huge_size")" \
  "<= 1.50" "$(verdict "$((peak_huge * 1024))" "$huge_size" 1.5)"
row "peak memory: env-editor --rekey / its file" "$peak_rekey KB" "$(ratio "$((peak_rekey * 1024))" "$huge_size")" \
  "<= 3.00" "$(verdict "$((peak_rekey * 1024))" "$huge_size" 3.0)"
row "peak memory: env-editor -s / its file" "$peak_set KB" "$(ratio "$((peak_set * 1024))" "$huge_size")" \
  "<= 3.00" "$(verdict "$((peak_set * 1024))" "$huge_size" 3.0)"
row "threads started: 9-byte file / 64 MiB file" "$n_small / $n_huge" "-" "0 / -" \
  "$([ "$n_small" = 0 ] && echo met || echo NOT met)"
row "MB/s: encryptor / decryptor / openssl speed CFB" "$(rate "$t_tool") / $(rate "$t_reader") / $rate_cfb" "-" "-" "-"
row "start-up: env-encryptor vs openssl enc" "$i_tool vs $i_ossl instr." "$(ratio "$i_tool" "$i_ossl")" "-" "-"
[ -n "$baseline" ] || echo "(no BASELINE build given: the start-up rows against the commit before are left out)"
