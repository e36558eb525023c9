#!/usr/bin/env python3
"""The messages of a PST or of a folder of loose messages, read
independently of the program, as JSON lines for the MESSAGE CONTEXT pane:
for a PST (pffexport): {"folder", "subject", "sender_name",
"sender_email", "body", "html"} with the plain body of Message.txt and the
HTML body of Message.html; for a folder
(Python's email package): {"rel", "subject", "from", "to", "body"} with
the first text/plain part (None when there is none).

usage: peer_context.py ARCHIVE.pst | FOLDER"""
import email
import email.policy
import email.utils
import json
import os
import re
import subprocess
import sys
import tempfile


def person(name, address):
    if name and address:
        return f"{name} <{address}>"
    return name or address or ""


def loose(folder):
    for n in sorted(os.listdir(folder)):
        if not n.lower().endswith(".eml"):
            continue
        with open(os.path.join(folder, n), "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        body = msg.get_body(preferencelist=("plain",))
        text = body.get_content() if body is not None else None
        sender = email.utils.getaddresses([str(msg.get("From", ""))])
        to = email.utils.getaddresses([str(v) for v in msg.get_all("To", [])])
        print(json.dumps({"rel": n, "subject": str(msg.get("Subject", "")),
                          "from": person(*sender[0]) if sender else "",
                          "to": "; ".join(person(a, b) for a, b in to), "body": text}))


def store(pst):
    tmp = tempfile.TemporaryDirectory()
    subprocess.run(["pffexport", "-q", "-t", os.path.join(tmp.name, "out"), pst], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    top = os.path.join(tmp.name, "out.export")
    for root, dirs, names in os.walk(top):
        if "OutlookHeaders.txt" not in names:
            continue
        fields = {}
        with open(os.path.join(root, "OutlookHeaders.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"^([A-Za-z ]+):\t+(.*)$", line.rstrip("\n"))
                if m:
                    fields.setdefault(m.group(1), m.group(2))
        body = html = None
        if "Message.txt" in names:
            with open(os.path.join(root, "Message.txt"), "rb") as f:
                body = f.read().decode("utf-8", errors="replace")
        if "Message.html" in names:
            with open(os.path.join(root, "Message.html"), "rb") as f:
                html = f.read().decode("utf-8", errors="replace")
        print(json.dumps({"folder": os.path.basename(os.path.dirname(root)), "subject": fields.get("Subject", ""),
                          "sender_name": fields.get("Sender name", ""),
                          "sender_email": fields.get("Sender email address", ""), "body": body, "html": html}))


src = sys.argv[1]
loose(src) if os.path.isdir(src) else store(src)
