#!/usr/bin/env python3
"""Reference values for the utility tests, computed with Python's standard library only
(hashlib, base64, round, repr, datetime). Run it and paste what changed into the tests."""
import base64
import datetime
import hashlib
from decimal import Decimal


def b2(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=4).digest()


def legacy_url(recipient, amount, operation: bytes, openfield: bytes):
    head = "qvl://pay/%s/%s/%s/%s/" % (recipient, amount, base64.b85encode(operation).decode(),
                                      base64.b85encode(openfield).decode())
    return head + base64.b85encode(hashlib.md5(head.encode()).digest()).decode()


def v2_url(recipient, amount, operation: bytes, openfield: bytes):
    head = "qvl://%s/%s/%s/%s/" % (recipient, amount, base64.urlsafe_b64encode(operation).decode(),
                                  base64.urlsafe_b64encode(openfield).decode())
    return head + base64.urlsafe_b64encode(b2(head.encode())).decode()


def supply(height):
    if height <= 1450000:
        n = height - 800000.0
        return 1.1 * 11680000.4 + n * (0.8 + 1.1 * (12.6 - n / 2 * 2e-06))
    n = height - 1450000
    return 1.1 * 19061426.9635592 + 920008 + n * (2.4 - n / 2 * 3.3e-07 + 1.1 * (5.5 - n / 2 * 9.1e-07))


def amount(x, decimals=3, leading=0):
    r = round(float(x), decimals)
    if r != r or abs(r) >= 1e16:
        return "0.000"
    text = repr(r)
    if "e" in text:  # positional form of small values
        text = format(Decimal(text), "f")
        if "." not in text:
            text += ".0"
    integer, fraction = text.split(".")
    return integer.rjust(leading) + "." + fraction.ljust(decimals, "0")


R = "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed"
print("checksum legacy 'hello':", base64.b85encode(hashlib.md5(b"hello").digest()).decode())
print("checksum v2 'hello':", base64.urlsafe_b64encode(b2(b"hello")).decode())
print("legacy:", legacy_url(R, "1.50000000", b"token:transfer", "hello \u20acuro".encode()))
print("legacy empty:", legacy_url(R, "0.00000000", b"", b""))
print("v2:", v2_url(R, "1.50000000", b"token:transfer", "hello \u20acuro".encode()))
print("legacy non-UTF-8 data:", legacy_url(R, "1", b"", b"\xff\xfe"))
print("v2 non-UTF-8 data:", v2_url(R, "1", b"", b"\xff\xfe"))
for h in (800000, 1000000, 1450000, 1450001, 2000000, 5000000):
    print("supply", h, repr(supply(h)))
print("hash 'quarvel':", b2(b"quarvel").hex())
print("hash deadbeef:", b2(bytes.fromhex("deadbeef")).hex())
for args in [(12.5,), (0.0005,), (9.9995,), (-1,), (2.675, 2), (0.125, 2), (-0.0001,), (1e16,),
             (9999999999999998.0,), (123456789012.3456,), (1234567890123.4565,), (999999999999999.9,),
             (5e14 + 0.1,), (123456789012345.67,), (4503599627370495.5, 0), (0.1 + 0.2, 17), (1e-05, 5), (2.5, 0), (3.5, 0), (2.5, 3, 6), (-2.5, 3, 6),
             (1234.5, 3, 1), (1e-300, 3)]:
    print("amount", args, repr(amount(*args)))
print("datetime 1700000000.99:", datetime.datetime.fromtimestamp(1700000000.99, datetime.timezone.utc))
print("datetime -1.5:", datetime.datetime.fromtimestamp(-1.5, datetime.timezone.utc))
