#!/usr/bin/env python3
"""Every .eml below a folder as Python's email package reads it, one line
each, sorted: subject, the Date header as unix seconds, the From display
name (else its address), the relative path.

With --pff, every OutlookHeaders.txt below a pffexport folder instead, one
line each, sorted: subject and sender name as the archive holds them."""
import email
import email.utils
import os
import sys
from email import policy

if sys.argv[1] == "--pff":
    rows = []
    for d, _, files in os.walk(sys.argv[2]):
        if "OutlookHeaders.txt" not in files:
            continue
        fields = {}
        with open(os.path.join(d, "OutlookHeaders.txt"), encoding="utf-8", errors="replace") as fh:
            for line in fh:
                key, sep, value = line.partition(":")
                if sep and key.strip() not in fields:
                    fields[key.strip()] = value.strip().replace("\t", " ")
        rows.append("\t".join([fields.get("Subject", ""), fields.get("Sender name", "")]))
    for r in sorted(rows):
        print(r)
    sys.exit(0)

root = sys.argv[1]
lines = []
for d, _, files in os.walk(root):
    for f in files:
        if not f.endswith(".eml"):
            continue
        p = os.path.join(d, f)
        with open(p, "rb") as fh:
            m = email.message_from_binary_file(fh, policy=policy.compat32)
        subject = str(email.header.make_header(email.header.decode_header(m.get("Subject", "")))).replace("\t", " ")
        date = m.get("Date")
        when = ""
        if date:
            t = email.utils.parsedate_tz(date)
            if t:
                when = str(email.utils.mktime_tz(t))
        name, addr = email.utils.parseaddr(str(email.header.make_header(email.header.decode_header(m.get("From", "")))))
        lines.append("\t".join([subject, when, (name or addr).replace("\t", " "), os.path.relpath(p, root)]))
for l in sorted(lines):
    print(l)
