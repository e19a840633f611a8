#!/usr/bin/env bash
# Whole-process comparison, in one run on the same files: env-encryptor against
# `openssl enc` doing the same work (AES-256-CFB and one-line base64), against the
# machine's CFB-only AES rate, and against /bin/true for start-up.
# Usage: bench/compare.sh [path/to/env-encryptor]   (default: build/env-encryptor/env-encryptor)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/env-encryptor/env-encryptor}")
[ -x "$tool" ] || { echo "no tool at $tool: run the README's build first"; exit 1; }
need=()
command -v openssl >/dev/null || need+=(openssl)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi

runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4  # a benchmark key, not a secret
iv=000102030405060708090a0b0c0d0e0f
export ENV_ENCRYPTOR_KEY_MATERIAL=$key ENV_ENCRYPTOR_KEY_MASK=00
size=$((256 << 20))
head -c $size /dev/urandom > "$work/big.env"
printf 'A=1\nB=22\n' > "$work/small.env"   # 9 bytes

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
wall() {  # wall seconds of one run of "$@", output files removed first
  rm -f "$work"/*.out
  /usr/bin/time -f %e -o "$work/t" "$@" >/dev/null 2>&1
  cat "$work/t"
}
tool_big=("$tool" -i "$work/big.env" -o "$work/big.out")
ossl_big=(openssl enc -aes-256-cfb -K $key -iv $iv -a -A -in "$work/big.env" -out "$work/big.out")

cat "$work/big.env" > /dev/null  # in the page cache for both
# Alternating, so that both meet the same state of the machine.
for i in $(seq "$runs"); do
  wall "${tool_big[@]}" >> "$work/tool.times"
  wall "${ossl_big[@]}" >> "$work/ossl.times"
done
t_tool=$(median < "$work/tool.times")
t_ossl=$(median < "$work/ossl.times")
cfb_kbs=$(openssl speed -evp aes-256-cfb -bytes 16384 2>/dev/null | awk '/^AES-256-CFB/ {sub("k","",$NF); print $NF}')
rate_tool=$(awk -v s=$size -v t="$t_tool" 'BEGIN {printf "%.0f", s / t / 1e6}')
rate_cfb=$(awk -v k="$cfb_kbs" 'BEGIN {printf "%.0f", k * 1000 / 1e6}')

rm -f "$work"/*.out
/usr/bin/time -f %M -o "$work/m" "$tool" -i "$work/big.env" -o "$work/big.out"
peak_kb=$(cat "$work/m")

count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ {print $NF}'; }
i_tool=$(count "$tool" -i "$work/small.env" -o "$work/small.out")
i_true=$(count /bin/true)
i_ossl=$(count openssl enc -aes-256-cfb -K $key -iv $iv -a -A -in "$work/small.env" -out "$work/small.out")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v r="$1" -v g="$2" -v op="$3" 'BEGIN {ok = (op == "<=") ? r <= g : r >= g; print ok ? "met" : "NOT met"}'; }
r_wall=$(ratio "$t_tool" "$t_ossl")
r_cfb=$(ratio "$rate_tool" "$rate_cfb")
r_start=$(ratio "$i_tool" "$i_true")
mem_goal=$(awk -v s=$size 'BEGIN {printf "%.2f", (1.5 * s + 16 * 1048576) / s}')
r_mem=$(awk -v k="$peak_kb" -v s=$size 'BEGIN {printf "%.2f", k * 1024 / s}')

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
echo "input: 256 MiB random bytes; medians of $runs runs"
echo
printf '| %-38s | %-28s | %-8s | %-10s | %-7s |\n' measure figures ratio goal result
echo "|----------------------------------------|------------------------------|----------|------------|---------|"
printf '| %-38s | %-28s | %-8s | %-10s | %-7s |\n' "wall time, tool vs openssl enc" "${t_tool} s vs ${t_ossl} s" "$r_wall" "<= 0.50" "$(verdict "$r_wall" 0.5 "<=")"
printf '| %-38s | %-28s | %-8s | %-10s | %-7s |\n' "throughput vs openssl speed CFB only" "${rate_tool} vs ${rate_cfb} MB/s" "$r_cfb" ">= 0.60" "$(verdict "$r_cfb" 0.6 ">=")"
printf '| %-38s | %-28s | %-8s | %-10s | %-7s |\n' "start-up instructions vs /bin/true" "${i_tool} vs ${i_true}" "$r_start" "<= 2.00" "$(verdict "$r_start" 2 "<=")"
printf '| %-38s | %-28s | %-8s | %-10s | %-7s |\n' "start-up instructions vs openssl enc" "${i_tool} vs ${i_ossl}" "$(ratio "$i_tool" "$i_ossl")" "-" "-"
printf '| %-38s | %-28s | %-8s | %-10s | %-7s |\n' "peak resident memory / input size" "${peak_kb} KB" "$r_mem" "<= $mem_goal" "$(verdict "$r_mem" "$mem_goal" "<=")"
