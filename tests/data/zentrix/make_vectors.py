#!/usr/bin/python3
"""Reference values for the signature-library tests, computed with libraries that share
no code with the wallet: Python's hashlib and random (MT19937), pycryptodome (RSA,
RIPEMD-160), python-ecdsa (secp256k1, RFC 6979) and PyNaCl (Ed25519).

Run from this folder with Debian's python3 (packages python3-pycryptodome,
python3-ecdsa, python3-nacl). RSA keys are new on every run, so rsa_vectors.json and the
*.pem files change together; the values in vectors.json are fixed.
"""
import base64
import hashlib
import json
import random

import ecdsa
from ecdsa.util import sigdecode_der, sigencode_der, sigencode_der_canonize
from Cryptodome.Hash import RIPEMD160, SHA1
from Cryptodome.PublicKey import RSA
from Cryptodome.Signature import pkcs1_15
import nacl.signing

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
MESSAGE = b"Quarvel reference message"


def b58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def hash160(data):
    return RIPEMD160.new(hashlib.sha256(data).digest()).digest()


def base58check(version, payload):
    data = version + payload
    return b58(data + hashlib.sha256(hashlib.sha256(data).digest()).digest()[:4])


def seed_to_64(seed):
    b = seed.encode()
    n = int.from_bytes(b + hashlib.sha512(b).digest(), "big")
    # random.seed(int) runs init_by_array over the 32-bit words of n, least significant first
    return "%064x" % random.Random(n).getrandbits(256)


def secp_vectors():
    order = ecdsa.SECP256k1.order
    out = []
    for secret in (1, 0x18E14A7B6A307F426A94F8114701E7C8E774E7F9A47E2C2035DB29A206321725,
                   0xC0FFEE1234567890C0FFEE1234567890C0FFEE1234567890C0FFEE1234567890):
        sk = ecdsa.SigningKey.from_secret_exponent(secret, curve=ecdsa.SECP256k1, hashfunc=hashlib.sha256)
        vk = sk.get_verifying_key()
        comp = vk.to_string("compressed")
        unc = vk.to_string("uncompressed")
        der = sk.sign_deterministic(MESSAGE, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize)
        r, s = sigdecode_der(der, order)
        high_s = sigencode_der(r, order - s, order)
        out.append({
            "private_key": "%064x" % secret,
            "public_key": comp.hex(),
            "public_key_uncompressed": unc.hex(),
            "ecdsa_addresses": [base58check(bytes.fromhex(v), hash160(comp))
                                for v in ("adc9fb", "adca68", "017c5772", "01488c92")],
            "btc_mainnet": base58check(b"\x00", hash160(comp)),
            "btc_testnet": base58check(b"\x6f", hash160(comp)),
            "crw": base58check(bytes.fromhex("017507"), hash160(unc)),
            "signature_der": der.hex(),
            "signature_high_s": high_s.hex(),
        })
    return out


def ed25519_address(pk, version="0826802e"):
    data = bytes.fromhex(version) + pk
    return b58(data + hashlib.sha256(data).digest()[:4])


def ed25519_vectors():
    seed = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")  # RFC 8032 TEST 1
    pk = bytes(nacl.signing.SigningKey(seed).verify_key)
    data = bytes.fromhex("0826802e") + pk
    double = b58(data + hashlib.sha256(hashlib.sha256(data).digest()).digest()[:4])
    return {
        "public_key": pk.hex(),
        "addresses": [ed25519_address(pk, v) for v in ("0826802e", "0826854f", "11d65c0f", "0f688ac0")],
        "address_double_sha": double,
    }


def rsa_vectors():
    out = []
    for bits, pkcs in ((1024, 1), (2048, 1), (4096, 8)):
        key = RSA.generate(bits)
        name = "rsa%d.pem" % bits
        with open(name, "wb") as f:
            f.write(key.export_key("PEM", pkcs=pkcs))
        public = key.publickey().export_key("PEM").decode()
        out.append({
            "bits": bits,
            "file": name,
            "public_key": public,
            "public_key_der_hex": key.publickey().export_key("DER").hex(),
            "address": hashlib.sha224(public.encode()).hexdigest(),
            "message_hex": MESSAGE.hex(),
            "signature_b64": base64.b64encode(pkcs1_15.new(key).sign(SHA1.new(MESSAGE))).decode(),
        })
    with open("rsa_vectors.json", "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    seeds = ["1", "a", "correct horse battery staple", "x" * 63, "\u00e9" * 63]
    with open("vectors.json", "w") as f:
        json.dump({
            "message_hex": MESSAGE.hex(),
            "seeds": {s: seed_to_64(s) for s in seeds},
            "secp256k1": secp_vectors(),
            "ed25519": ed25519_vectors(),
        }, f, indent=1)
        f.write("\n")
    rsa_vectors()
