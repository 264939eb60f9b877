#!/usr/bin/python3
"""Has quarvel-cli encrypt messages to the keys of vectors.json and opens every envelope
with the independent libraries (python3-pycryptodome, python3-ecdsa, python3-nacl), the
other direction of what the message tests check.

Usage: ./cross_check.py path/to/quarvel-cli
"""
import ast
import base64
import hashlib
import json
import os
import subprocess
import sys

from Cryptodome.Cipher import AES, PKCS1_OAEP
from Cryptodome.Hash import SHA1
from Cryptodome.PublicKey import RSA
import ecdsa
import nacl.bindings
import nacl.public

HERE = os.path.dirname(os.path.abspath(__file__))
V = json.load(open(os.path.join(HERE, "vectors.json")))
MESSAGES = ["Hello, Quarvel!", "", "it's \"quoted\" \\ \n\t", "Gr\u00fc\u00dfe \u65e5\u672c \U0001f389", "x" * 5000]


def open_legacy(text):
    nonce, tag, ciphertext, encrypted_key = ast.literal_eval(text)
    rsa = RSA.import_key(V["rsa_private_pem"])
    key = PKCS1_OAEP.new(rsa, hashAlgo=SHA1).decrypt(encrypted_key)
    return AES.new(key, AES.MODE_EAX, nonce=nonce).decrypt_and_verify(ciphertext, tag)


def open_v2(body):
    get = lambda name: base64.b64decode(body[name])
    if body["scheme"] == "ECDSA":
        ephemeral = ecdsa.VerifyingKey.from_string(get("ephemeral_public_key"), curve=ecdsa.SECP256k1)
        secret = int(V["ecdsa_private"], 16)
        point = ephemeral.pubkey.point * secret
        key = hashlib.sha256(bytes([2 + (point.y() & 1)]) + point.x().to_bytes(32, "big")).digest()
        return AES.new(key, AES.MODE_EAX, nonce=get("nonce")).decrypt_and_verify(get("ciphertext"), get("tag"))
    seed_and_public = bytes.fromhex(V["ed25519_seed"] + V["ed25519_public"])
    secret = nacl.public.PrivateKey(nacl.bindings.crypto_sign_ed25519_sk_to_curve25519(seed_and_public))
    box = nacl.public.Box(secret, nacl.public.PublicKey(get("ephemeral_public_key")))
    return box.decrypt(get("ciphertext"), get("nonce"))


def main(cli):
    keys = {"RSA": V["rsa_public_pem"], "ECDSA": V["ecdsa_public"], "ED25519": V["ed25519_public"]}
    checked = 0
    for scheme, key in keys.items():
        for message in MESSAGES:
            envelope = subprocess.run([cli, "encrypt-message", "--public-key", key, "--message", message],
                                      check=True, capture_output=True, text=True).stdout.strip()
            text = base64.b64decode(envelope).decode()
            plain = open_v2(json.loads(text)) if text.startswith("{") else open_legacy(text)
            if plain.decode() != message:
                sys.exit(f"{scheme}: {message!r} came back as {plain!r}")
            checked += 1
    print(f"{checked} envelopes opened by the independent libraries")


if __name__ == "__main__":
    main(sys.argv[1])
