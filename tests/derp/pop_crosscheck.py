#!/usr/bin/env python3
"""Independent proof-of-possession tag: X25519 from `cryptography`, HKDF and HMAC over BLAKE2s
written out from RFC 5869 / RFC 2104 with hashlib.

usage: pop_crosscheck.py LABEL (CLIENT_PRIV_HEX SERVER_PUB_HEX NONCE_HEX)...  -> one tag hex per line
"""
import hashlib
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

BLOCK = 64  # BLAKE2s block size


def hmac_blake2s(key: bytes, msg: bytes) -> bytes:
    if len(key) > BLOCK:
        key = hashlib.blake2s(key).digest()
    key = key.ljust(BLOCK, b"\0")
    inner = hashlib.blake2s(bytes(k ^ 0x36 for k in key) + msg).digest()
    return hashlib.blake2s(bytes(k ^ 0x5C for k in key) + inner).digest()


def hkdf_blake2s(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    prk = hmac_blake2s(salt, ikm)
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac_blake2s(prk, t + info + bytes([i]))
        out += t
        i += 1
    return out[:length]


def main() -> None:
    label = sys.argv[1].encode()
    args = sys.argv[2:]
    for i in range(0, len(args), 3):
        priv, server_pub, nonce = (bytes.fromhex(a) for a in args[i : i + 3])
        shared = X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(server_pub))
        k = hkdf_blake2s(shared, nonce, label, 32)
        print(hmac_blake2s(k, nonce).hex())


if __name__ == "__main__":
    main()
