#!/usr/bin/env python3
# Reads a format 2 encrypted env file with Python's cryptography alone, as a reader outside
# this project would: the base64 after the prefix, the first 12 bytes as the nonce,
# AES-256-GCM with the prefix as additional data under HMAC-SHA-256(key, "env-encryptor gcm
# v2"). Prints the env text; a file whose tag fails raises InvalidTag.
# Usage: scripts/python-read-back.py FILE KEY_HEX
import base64, hashlib, hmac, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
line = open(sys.argv[1], "rb").read().rstrip(b" \t\r\n")
raw = base64.b64decode(line[6:], validate=True)
key = hmac.new(bytes.fromhex(sys.argv[2]), b"env-encryptor gcm v2", hashlib.sha256).digest()
sys.stdout.buffer.write(AESGCM(key).decrypt(raw[:12], raw[12:], b"cenv2:"))
