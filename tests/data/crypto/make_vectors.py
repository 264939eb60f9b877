#!/usr/bin/python3
"""Writes vectors.json: reference values for the transaction and key-generation tests,
computed with independent libraries (Debian packages python3-pycryptodome, python3-ecdsa
and python3-nacl) rather than with the wallet's own code.

Run with Debian's python3 from this folder: ./make_vectors.py > vectors.json
The RSA test key comes from a fixed byte stream, so the output does not change between runs.
"""
import base64
import hashlib
import json

from Cryptodome.Hash import RIPEMD160, SHA1
from Cryptodome.PublicKey import ECC, RSA
from Cryptodome.Signature import pkcs1_15
import ecdsa
from ecdsa.util import sigencode_der_canonize
import nacl.signing

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def pbkdf2(password, salt, length, count):
    return hashlib.pbkdf2_hmac("sha1", password, salt, count, length)


def fixed_stream(label):
    counter = 0
    pending = b""

    def read(n):
        nonlocal counter, pending
        while len(pending) < n:
            counter += 1
            pending += hashlib.sha256(label + counter.to_bytes(8, "big")).digest()
        out, pending = pending[:n], pending[n:]
        return out

    return read


def buffer_of(timestamp_text, address, recipient, amount_text, operation, openfield):
    return str((timestamp_text, address, recipient, amount_text, operation, openfield)).encode("utf-8")


def ecdsa_entry(private_key):
    sk = ecdsa.SigningKey.from_string(private_key, curve=ecdsa.SECP256k1)
    public = sk.get_verifying_key().to_string("compressed")
    ident = RIPEMD160.new(hashlib.sha256(public).digest()).digest()
    payload = bytes.fromhex("adc9fb") + ident
    check = hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    return sk, {"private_key": private_key.hex(), "public_key": public.hex(), "address": b58(payload + check),
                "type": "ECDSA"}


def ed25519_entry(seed):
    sk = nacl.signing.SigningKey(seed)
    public = bytes(sk.verify_key)
    base = bytes.fromhex("0826802e") + public
    return sk, {"private_key": seed.hex(), "public_key": public.hex(),
                "address": b58(base + hashlib.sha256(base).digest()[:4]), "type": "ED25519"}


def main():
    out = {}

    # PBKDF2-HMAC-SHA1 beyond the published vectors: Latin-1 text, passwords longer than
    # the hash block and longer than 4096 bytes.
    out["pbkdf2"] = [
        {"password_hex": p.hex(), "salt_hex": s.hex(), "length": n, "count": c, "output_hex": pbkdf2(p, s, n, c).hex()}
        for p, s, n, c in [
            ("pässwörd".encode("latin-1"), "sel de mer".encode("latin-1"), 32, 1000),
            (b"x" * 65, b"salt", 20, 2),
            (b"y" * 5000, b"salt", 40, 3),
        ]
    ]

    # The deterministic RSA stream: requests 1, 2 and 3.
    password, salt, count = "pässwörd", "sel de mer", 1000
    master = pbkdf2(password.encode("latin-1"), salt.encode("latin-1"), 16, count)
    requests = []
    for k, n in enumerate([32, 32, 300], start=1):
        requests.append({"length": n, "output_hex": pbkdf2(master, b"kq_strm:%d" % k, n, 1).hex()})
    out["key_stream"] = {"password": password, "salt": salt, "count": count, "master_key_hex": master.hex(),
                         "requests": requests}

    # Password-derived ECDSA and ED25519 key maps.
    seed = pbkdf2(password.encode("latin-1"), salt.encode("latin-1"), 32, count)
    ec_sk, ec_map = ecdsa_entry(seed)
    ed_sk, ed_map = ed25519_entry(seed)
    out["keygen"] = {"password": password, "salt": salt, "count": count, "ecdsa": ec_map, "ed25519": ed_map}

    # An RSA key in both PEM forms, its canonical public key text and address.
    key = RSA.generate(1024, randfunc=fixed_stream(b"quarvel test key"))
    public_pem = key.publickey().export_key("PEM").decode()
    rsa_address = hashlib.sha224(public_pem.encode()).hexdigest()
    out["rsa"] = {
        "pkcs1_pem": key.export_key("PEM", pkcs=1).decode(),
        "pkcs8_pem": key.export_key("PEM", pkcs=8).decode(),
        "public_pem": public_pem,
        "address": rsa_address,
        # The same key with a wrong private exponent: signatures made with it are wrong.
        "damaged_pkcs1_pem": RSA.construct((key.n, key.e, key.d + 2, key.p, key.q), consistency_check=False)
        .export_key("PEM", pkcs=1).decode(),
        # A private key of another algorithm in the same PKCS#8 form.
        "ec_pkcs8_pem": ECC.generate(curve="P-256", randfunc=fixed_stream(b"quarvel ec key")).export_key(format="PEM"),
    }

    # One transaction with quoting work in it, signed by each scheme.
    tx = {"timestamp": 1700000000.125, "recipient": ec_map["address"], "amount": 0.1,
          "operation": "token:transfer", "openfield": "h\u00e9llo 'x'\n"}
    signer = pkcs1_15.new(key)

    def buffer(sender, timestamp_text):
        return buffer_of(timestamp_text, sender, tx["recipient"], "%.8f" % tx["amount"], tx["operation"],
                         tx["openfield"])

    rsa_buffer = buffer(rsa_address, "%.2f" % tx["timestamp"])
    ec_buffer = buffer(ec_map["address"], "%.2f" % tx["timestamp"])
    ed_buffer = buffer(ed_map["address"], "%.2f" % tx["timestamp"])
    submitted_buffer = buffer(rsa_address, str(tx["timestamp"]))
    public_field = base64.b64encode(public_pem.encode()).decode()
    submitted_signature = base64.b64encode(signer.sign(SHA1.new(submitted_buffer))).decode()
    out["transaction"] = dict(tx)
    out["signatures"] = {
        "rsa": {"address": rsa_address, "buffer_hex": rsa_buffer.hex(),
                "signature": base64.b64encode(signer.sign(SHA1.new(rsa_buffer))).decode(),
                "public_key_field": public_field,
                "submitted": [str(tx["timestamp"]), rsa_address, tx["recipient"], "%.8f" % tx["amount"],
                              submitted_signature, public_field, tx["operation"], tx["openfield"]]},
        "ecdsa": {"address": ec_map["address"], "buffer_hex": ec_buffer.hex(),
                  "public_key_field": base64.b64encode(bytes.fromhex(ec_map["public_key"])).decode(),
                  "signature": base64.b64encode(ec_sk.sign_deterministic(
                      ec_buffer, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize)).decode()},
        "ed25519": {"address": ed_map["address"], "buffer_hex": ed_buffer.hex(),
                    "public_key_field": base64.b64encode(bytes.fromhex(ed_map["public_key"])).decode(),
                    "signature": base64.b64encode(ed_sk.sign(ed_buffer).signature).decode()},
    }
    print(json.dumps(out, indent=2, ensure_ascii=False))


main()
