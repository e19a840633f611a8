#!/usr/bin/env python3
# The README's worked example of format 2, checked against Python's cryptography (AESGCM):
# its K_gcm and its file's line are what the key, the nonce and the text make; the
# programs read that line, and the encryptor's format 2 reads back with the README's own
# reader (scripts/python-read-back.py).
# Usage: format2_example.py SOURCE_DIR ENCRYPTOR DECRYPTOR
import base64, hashlib, hmac, os, re, subprocess, sys, tempfile
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

source, encryptor, decryptor = sys.argv[1:4]
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
section = readme[readme.index("**Format 2**"):readme.index("**Fingerprints**")]
example = section[section.index("Worked example"):]
material, kgcm = re.findall(r"`([0-9a-f]{64})`", example)[:2]
mask = re.search(r"with the mask `([0-9a-f]{2})`", example).group(1)
nonce = bytes.fromhex(re.search(r"under the nonce `([0-9a-f]{24})`", example).group(1))
line = re.search(r"^    (cenv2:[A-Za-z0-9+/=]+)$", example, re.M).group(1)
text = b"A=1\n"
assert "the text `A=1` and a\nline feed (4 bytes)" in example, "the example's text is not A=1 and a line feed"

# The README's reader is the script's.
snippet = re.search(r"\n\n((?:    .*\n)+)", example[example.index("reads a format 2 file back"):]).group(1)
script = open(os.path.join(source, "scripts", "python-read-back.py"), encoding="utf-8").read()
for code in snippet.splitlines():
    assert code[4:] + "\n" in script, f"the README's reader line {code.strip()!r} is not the script's"

key = bytes(b ^ int(mask, 16) for b in bytes.fromhex(material))
derived = hmac.new(key, b"env-encryptor gcm v2", hashlib.sha256).digest()
assert derived.hex() == kgcm, f"K_gcm: README {kgcm}, computed {derived.hex()}"
made = "cenv2:" + base64.b64encode(nonce + AESGCM(derived).encrypt(nonce, text, b"cenv2:")).decode()
assert made == line, f"file: README {line}, computed {made}"
assert len(line) == 6 + 4 * -(-(28 + len(text)) // 3), "the length rule"

env = dict(os.environ, ENV_ENCRYPTOR_KEY_MATERIAL=material, ENV_ENCRYPTOR_KEY_MASK=mask)
env.pop("ENV_ENCRYPTOR_FORMAT", None)
with tempfile.TemporaryDirectory() as work:
    path = os.path.join(work, "example.cenv")
    with open(path, "w") as f:
        f.write(line + "\n")
    got = subprocess.run([decryptor, "-i", path], env=env, capture_output=True, check=True).stdout
    assert got == text, f"the decryptor reads {got!r}"
    reader = os.path.join(source, "scripts", "python-read-back.py")
    got = subprocess.run([sys.executable, reader, path, key.hex()], capture_output=True, check=True).stdout
    assert got == text, f"the README's reader reads {got!r}"
    plain = os.path.join(work, "app.env")
    with open(plain, "wb") as f:
        f.write(b"A=1\nB=caf\xc3\xa9\n")
    subprocess.run([encryptor, "-i", plain, "-o", path, "-e", "C=3"], env=dict(env, ENV_ENCRYPTOR_FORMAT="2"),
                   check=True)
    got = subprocess.run([sys.executable, reader, path, key.hex()], capture_output=True, check=True).stdout
    assert got == b"A=1\nB=caf\xc3\xa9\n\nC=3\n", f"the encryptor's format 2 reads back as {got!r}"
print("ok: the README's format 2 example is AESGCM's, and the programs' format 2 reads back with Python")
