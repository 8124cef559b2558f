#!/usr/bin/python3
"""A second, independent reader and writer of the password-protected format,
used to check that what the program seals can be opened elsewhere and the other
way round. Only Debian's python3-argon2 and python3-cryptography are used.

usage: second_implementation.py seal|open DOMAIN PASSWORD_FILE IN_FILE OUT_FILE
"""
import base64
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

BLOCK = "KTL MESSAGE"


def crc24(data: bytes) -> int:
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def derive(password: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(password, salt, time_cost=1, memory_cost=65536,
                           parallelism=4, hash_len=32, type=Type.ID)


def armor(binary: bytes) -> bytes:
    body = base64.b64encode(binary).decode()
    lines = ["-----BEGIN %s-----" % BLOCK, ""]
    lines += [body[i:i + 64] for i in range(0, len(body), 64)]
    lines.append("=" + base64.b64encode(crc24(binary).to_bytes(3, "big")).decode())
    lines.append("-----END %s-----" % BLOCK)
    return "\n".join(lines).encode()


def unarmor(text: bytes) -> bytes:
    lines = text.decode().split("\n")
    if lines[0] != "-----BEGIN %s-----" % BLOCK or lines[1] != "":
        raise ValueError("bad begin")
    if lines[-1] != "-----END %s-----" % BLOCK:
        raise ValueError("bad end (or text after it)")
    body, checksum = lines[2:-2], lines[-2]
    if any(len(line) > 64 for line in body) or any(len(line) != 64 for line in body[:-1]):
        raise ValueError("bad body line length")
    binary = base64.b64decode("".join(body), validate=True)
    if not checksum.startswith("=") or base64.b64decode(checksum[1:]) != crc24(binary).to_bytes(3, "big"):
        raise ValueError("bad checksum")
    return binary


def seal(domain: str, password: bytes, plain: bytes) -> bytes:
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = ChaCha20Poly1305(derive(password, salt)).encrypt(nonce, plain, None)
    salt_line = base64.b64encode(salt).rstrip(b"=")
    return armor((domain + "/v1\n").encode() + salt_line + b"\n" + nonce + sealed)


def open_(domain: str, password: bytes, armored: bytes) -> bytes:
    binary = unarmor(armored)
    version = (domain + "/v1\n").encode()
    if not binary.startswith(version):
        raise ValueError("bad version line")
    rest = binary[len(version):]
    salt_line, rest = rest.split(b"\n", 1)
    if len(salt_line) != 22 or b"=" in salt_line:
        raise ValueError("bad salt line")
    salt = base64.b64decode(salt_line + b"==", validate=True)
    if len(salt) != 16:
        raise ValueError("bad salt length")
    return ChaCha20Poly1305(derive(password, salt)).decrypt(rest[:12], rest[12:], None)


def main() -> int:
    mode, domain, password_file, in_file, out_file = sys.argv[1:6]
    with open(password_file, "rb") as f:
        password = f.read()
    with open(in_file, "rb") as f:
        data = f.read()
    result = seal(domain, password, data) if mode == "seal" else open_(domain, password, data)
    with open(out_file, "wb") as f:
        f.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
