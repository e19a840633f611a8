#!/usr/bin/env bash
# Decrypts an encrypted env file with openssl alone, as a reader outside this project
# would: base64, the first 16 bytes as the IV, AES-256-CFB over the rest. Prints the env
# text.
# Usage: scripts/openssl-read-back.sh FILE KEY_HEX
set -euo pipefail
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
base64 -d "$1" > "$raw"
iv=$(head -c 16 "$raw" | od -An -tx1 | tr -d ' \n')
tail -c +17 "$raw" | openssl enc -d -aes-256-cfb -K "$2" -iv "$iv"
