#!/usr/bin/env python3
"""Checks the wallet's translation catalogues against the texts of the sources.

    tests/i18n/check_catalogues.py [locale folder]

The reference is a fresh extraction (the same one scripts/extract-messages makes), so a
text added to the sources without translations fails here even before the template
catalogue is refreshed. Every locale/<code>/LC_MESSAGES/messages.po must:
  - compile with msgfmt --check;
  - hold every extracted text with a non-empty translation that is not marked fuzzy;
  - keep every placeholder of the source text as often as the source has it: "{}",
    the data tables' _WORDS_, HTML tags and entities such as &nbsp;;
  - put no double quote or line feed into a data-table text ("DT:"), which the pages
    place between double quotes as they stand.
Each problem is printed with the language and the text; the exit status is 1 if any.
"""
import importlib.machinery
import importlib.util
import re
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PLACEHOLDER = re.compile(r"\{\}|_[A-Z]+_|&#?\w+;|</?[A-Za-z][^<>]*>")


def load_extractor():
    path = ROOT / "scripts" / "extract-messages"
    loader = importlib.machinery.SourceFileLoader("extract_messages", str(path))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def unquote(line):
    body = line[line.index('"') + 1:line.rindex('"')]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def read_po(path):
    """{msgid: (msgstr, fuzzy)} of the live entries; obsolete ("#~") ones are skipped."""
    entries = {}
    for block in path.read_text(encoding="utf-8").split("\n\n"):
        lines = [l for l in block.strip().split("\n") if l and not l.startswith("#~")]
        fuzzy = any(l.startswith("#,") and "fuzzy" in l for l in lines)
        fields, current = {}, None
        for line in lines:
            if line.startswith("#"):
                continue
            keyword = line.split(" ", 1)[0]
            if keyword in ("msgid", "msgstr", "msgctxt", "msgid_plural"):
                current = keyword
                fields[current] = unquote(line)
            elif line.startswith('"') and current:
                fields[current] += unquote(line)
        if fields.get("msgid"):
            entries[fields["msgid"]] = (fields.get("msgstr", ""), fuzzy)
    return entries


def problems_of(code, po, reference):
    result = subprocess.run(["msgfmt", "--check", "-o", "/dev/null", str(po)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        yield f"does not compile: {result.stderr.strip()}"
    entries = read_po(po)
    for text in reference:
        translation, fuzzy = entries.get(text, ("", False))
        if not translation.strip():
            yield f"no translation of {text!r}"
        elif fuzzy:
            yield f"fuzzy translation of {text!r}"
        elif Counter(PLACEHOLDER.findall(translation)) != Counter(PLACEHOLDER.findall(text)):
            yield f"placeholders differ in {text!r}: {translation!r}"
        elif text.startswith("DT:") and ('"' in translation or "\n" in translation):
            yield f"double quote or line feed in the data-table text {text!r}: {translation!r}"


def main():
    locale = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "locale"
    with tempfile.TemporaryDirectory() as tmp:
        template = Path(tmp) / "messages.pot"
        load_extractor().build_template(template)
        reference = [t for t in read_po(template)]
    catalogues = sorted(locale.glob("*/LC_MESSAGES/messages.po"))
    if not catalogues:
        print(f"no catalogues under {locale}")
        return 1
    failures = 0
    for po in catalogues:
        code = po.parent.parent.name
        found = list(problems_of(code, po, reference))
        for problem in found:
            print(f"{code}: {problem}")
        failures += len(found)
        print(f"{code}: {'ok' if not found else f'{len(found)} problems'} ({len(reference)} texts)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
