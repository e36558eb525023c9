#!/usr/bin/env python3
"""Sensitive-data hits of a PST, worked out independently of the program:
readpst writes every mail as an .eml file per folder; Python's email package
reads each one's text body (plain text, else HTML) and attachments, and
Python's re module applies the patterns of the rules named below to each
text alone. Prints one line per (rule, folder / subject, origin), sorted:
"RULE<TAB>FOLDER / SUBJECT<TAB>ORIGIN" with origin "body" or the file name.

A folder instead of a PST: its top-level .eml files, labelled with the
folder's name.

usage: readpst_hits.py ARCHIVE.pst | FOLDER"""
import email
import email.policy
import os
import re
import subprocess
import sys
import tempfile

# The same patterns as the rules of the same name in the built-in rule text.
RULES = {
    "Email_Address": [rb"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b"],
    "IPv4_Address": [rb"\b(?:\d{1,3}\.){3}\d{1,3}\b"],
}


def texts(msg):
    body = None
    for kind in ("plain", "html"):
        part = msg.get_body(preferencelist=(kind,))
        if part is not None and not part.get_filename():
            body = part.get_content().encode("utf-8")
            break
    atts = []
    if msg.get_content_type() == "message/rfc822":
        # A message whose whole content is a message: that one, unnamed.
        inner = msg.get_payload()
        atts.append(("(unnamed)", (inner[0] if isinstance(inner, list) else inner).as_bytes()))
    for part in msg.iter_attachments():
        # A part without a file name is listed as "(unnamed)"; an attached
        # message is scanned as its whole text.
        name = part.get_filename() or "(unnamed)"
        if part.get_content_type() == "message/rfc822":
            inner = part.get_payload()
            data = (inner[0] if isinstance(inner, list) else inner).as_bytes()
        else:
            data = part.get_payload(decode=True)
        if data is not None:
            atts.append((name, data))
    return body, atts


def hits_of(path, label, out):
    with open(path, "rb") as fh:
        msg = email.message_from_binary_file(fh, policy=email.policy.default)
    label = label + " / " + str(msg.get("subject", "") or "")
    body, atts = texts(msg)
    for rule, pats in RULES.items():
        if body is not None and any(re.search(p, body) for p in pats):
            out.add((rule, label, "body"))
        for name, data in atts:
            if any(re.search(p, data) for p in pats):
                out.add((rule, label, name))


def main():
    pst = sys.argv[1]
    out = set()
    if os.path.isdir(pst):
        for f in sorted(os.listdir(pst)):
            if f.endswith(".eml"):
                hits_of(os.path.join(pst, f), os.path.basename(os.path.normpath(pst)), out)
        for line in sorted(out):
            print("\t".join(line))
        return
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["readpst", "-e", "-q", "-j", "0", "-o", tmp, pst], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        top = os.path.join(tmp, os.listdir(tmp)[0])
        for root, _, files in os.walk(top):
            folder = os.path.relpath(root, top)
            for f in files:
                if not f.endswith(".eml"):
                    continue
                hits_of(os.path.join(root, f), folder, out)
    for line in sorted(out):
        print("\t".join(line))


if __name__ == "__main__":
    main()
