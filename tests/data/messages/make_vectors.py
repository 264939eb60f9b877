#!/usr/bin/python3
"""Writes vectors.json: message envelopes, signatures and byte-list texts made with
independent libraries (Debian packages python3-pycryptodome, python3-ecdsa and
python3-nacl) and with the language's own literal reader, for the message tests to
decrypt, verify and compare against.

Run with Debian's python3 from this folder: ./make_vectors.py > vectors.json
Every random value comes from a fixed stream, so the output does not change between runs.
"""
import ast
import base64
import hashlib
import json
import warnings

from Cryptodome.Cipher import AES, PKCS1_OAEP
from Cryptodome.Hash import SHA1
from Cryptodome.PublicKey import RSA
from Cryptodome.Signature import pkcs1_15
import ecdsa
from ecdsa.util import sigencode_der_canonize
import nacl.bindings
import nacl.public
import nacl.signing


def fixed_stream(label):
    state = {"counter": 0, "pending": b""}

    def read(n):
        while len(state["pending"]) < n:
            block = hashlib.sha256(f"{label}/{state['counter']}".encode()).digest()
            state["pending"] += block
            state["counter"] += 1
        out, state["pending"] = state["pending"][:n], state["pending"][n:]
        return out

    return read


rand = fixed_stream("quarvel message vectors")
b64 = lambda data: base64.b64encode(data).decode()

MESSAGES = ["Hello, Quarvel!", "", "Gr\u00fc\u00dfe aus Z\u00fcrich \u2013 \u65e5\u672c\u8a9e \U0001f389"]

rsa_key = RSA.generate(1024, randfunc=fixed_stream("rsa key"))
rsa_public_pem = rsa_key.publickey().export_key("PEM").decode()

ecdsa_secret = ecdsa.SigningKey.from_string(rand(32), curve=ecdsa.SECP256k1)
ecdsa_public = ecdsa_secret.get_verifying_key().to_string("compressed")

ed_seed = rand(32)
ed_signing = nacl.signing.SigningKey(ed_seed)
ed_public = bytes(ed_signing.verify_key)


def legacy_envelope(message):
    key, nonce = rand(16), rand(16)
    ciphertext, tag = AES.new(key, AES.MODE_EAX, nonce=nonce).encrypt_and_digest(message.encode())
    encrypted_key = PKCS1_OAEP.new(rsa_key.publickey(), hashAlgo=SHA1, randfunc=rand).encrypt(key)
    return b64(str([nonce, tag, ciphertext, encrypted_key]).encode())


def ecdsa_envelope(message, sort_keys=False):
    ephemeral = ecdsa.SigningKey.from_string(rand(32), curve=ecdsa.SECP256k1)
    shared_point = ecdsa_secret.get_verifying_key().pubkey.point * ephemeral.privkey.secret_multiplier
    compressed = bytes([2 + (shared_point.y() & 1)]) + shared_point.x().to_bytes(32, "big")
    key, nonce = hashlib.sha256(compressed).digest(), rand(16)
    ciphertext, tag = AES.new(key, AES.MODE_EAX, nonce=nonce).encrypt_and_digest(message.encode())
    body = {
        "format": "quarvel-message-v2",
        "scheme": "ECDSA",
        "ephemeral_public_key": b64(ephemeral.get_verifying_key().to_string("compressed")),
        "nonce": b64(nonce),
        "tag": b64(tag),
        "ciphertext": b64(ciphertext),
    }
    return b64(json.dumps(body, sort_keys=sort_keys).encode())


def ed25519_envelope(message):
    return ed25519_envelope_of_bytes(message.encode())


def ed25519_envelope_of_bytes(data):
    recipient = nacl.public.PublicKey(nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(ed_public))
    ephemeral = nacl.public.PrivateKey(rand(32))
    nonce = rand(24)
    box = nacl.public.Box(ephemeral, recipient).encrypt(data, nonce).ciphertext
    body = {
        "format": "quarvel-message-v2",
        "scheme": "ED25519",
        "ephemeral_public_key": b64(bytes(ephemeral.public_key)),
        "nonce": b64(nonce),
        "ciphertext": b64(box),
    }
    return b64(json.dumps(body).encode())


envelopes = []
for m in MESSAGES:
    envelopes.append({"scheme": "RSA", "message": m, "envelope": legacy_envelope(m)})
    envelopes.append({"scheme": "ECDSA", "message": m, "envelope": ecdsa_envelope(m)})
    envelopes.append({"scheme": "ED25519", "message": m, "envelope": ed25519_envelope(m)})
envelopes.append({"scheme": "ECDSA", "message": "members in another order", "envelope": ecdsa_envelope(
    "members in another order", sort_keys=True)})

signatures = []
for m in MESSAGES:
    data = m.encode()
    signatures.append({"type": "RSA", "message": m, "signature": b64(pkcs1_15.new(rsa_key).sign(SHA1.new(data)))})
    signatures.append({"type": "ECDSA", "message": m, "signature": b64(ecdsa_secret.sign_deterministic(
        data, hashfunc=hashlib.sha256, sigencode=sigencode_der_canonize))})
    signatures.append({"type": "ED25519", "message": m, "signature": b64(ed_signing.sign(data).signature)})

# Lists as the language writes them: the reference for the legacy list text.
written = [
    [b"", b"plain text", b"\\", b"tab\there"],
    [b"it's", b'say "hi"', b"both ' and \"", b"\n\r\x00\x1f\x7f\x80\xff"],
    [bytes(range(256)), b"'", b'"', b"'\""],
]
byte_lists = [{"items": [i.hex() for i in items], "text": str(items)} for items in written]

# Other spellings that a reader meets, with the values the language's literal reader gives.
READ = [
    "[b'a', b\"b\", B'c', b'']",
    "(b'a', b'b', b'c', b'd',)",
    "  [\n b'a' ,\tb'b',\r\n b'c' , b'd' , ]  \n",
    r"[b'\a\b\f\n\r\t\v\\\'\"', b'\x41\x4a\x4A\xfF', b'\0\7\77\101\1234', b'\q\N\u1234\X41\ ']",
    "[b'ab\\\ncd', b\"it's\", b'\"', b'x\\\r\ny']",
]
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # unknown escapes are kept as written, with a warning
    byte_list_reads = [{"text": t, "items": [i.hex() for i in ast.literal_eval(t)]} for t in READ]

print(json.dumps({
    "rsa_private_pem": rsa_key.export_key("PEM").decode(),
    "rsa_public_pem": rsa_public_pem,
    "ecdsa_private": ecdsa_secret.to_string().hex(),
    "ecdsa_public": ecdsa_public.hex(),
    "ed25519_seed": ed_seed.hex(),
    "ed25519_public": ed_public.hex(),
    "envelopes": envelopes,
    "not_utf8_envelope": ed25519_envelope_of_bytes(b"caf\xe9"),
    "signatures": signatures,
    "byte_lists": byte_lists,
    "byte_list_reads": byte_list_reads,
}, indent=1))
