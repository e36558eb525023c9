#!/usr/bin/python3
"""Summarises a PST as two independent readers see it.

Usage: peer_summary.py readpst|pffexport|readpst-tree|pffexport-tree PST SCRATCH

Prints one line per message, sorted:
  folder-path <TAB> subject <TAB> attachment-name:size:sha256 ...
The -tree forms print one line per message and per attached message:
  subject > attached subject ... <TAB> body <TAB> recipients <TAB> files
readpst is run with one .eml per message (parsed with the email package),
without its child processes (-j 0), whose output races lose files now and
then;
pffexport writes a folder per message (Message.txt, OutlookHeaders.txt,
Attachments/).
"""
import email
import email.policy
import hashlib
import os
import re
import subprocess
import sys


def run_readpst(pst, scratch):
    out = os.path.join(scratch, "readpst")
    os.makedirs(out)
    subprocess.run(["/usr/bin/readpst", "-q", "-j", "0", "-e", "-D", "-o", out, pst], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def readpst(pst, scratch):
    out = run_readpst(pst, scratch)
    rows = []
    for root, _, files in os.walk(out):
        for f in files:
            if not f.endswith(".eml"):
                continue
            with open(os.path.join(root, f), "rb") as fh:
                msg = email.message_from_binary_file(fh, policy=email.policy.default)
            atts = []
            for part in msg.iter_attachments():
                data = part.get_payload(decode=True) or b""
                atts.append("%s:%d:%s" % (part.get_filename(), len(data), hashlib.sha256(data).hexdigest()))
            folder = os.path.relpath(root, out).split(os.sep, 1)
            folder = folder[1] if len(folder) > 1 else ""
            rows.append("\t".join([folder, str(msg["subject"] or "")] + sorted(atts)))
    return rows


def pffexport(pst, scratch):
    target = os.path.join(scratch, "pff")
    subprocess.run(["/usr/bin/pffexport", "-q", "-t", target, pst], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    top = os.path.join(target + ".export", "Top of Outlook data file")
    rows = []
    for root, dirs, files in os.walk(top):
        if "OutlookHeaders.txt" not in files:
            continue
        subject = ""
        with open(os.path.join(root, "OutlookHeaders.txt"), encoding="utf-8", errors="replace") as fh:
            for line in fh:
                if line.startswith("Subject:"):
                    subject = line.split(":", 1)[1].strip()
        atts = []
        adir = os.path.join(root, "Attachments")
        if os.path.isdir(adir):
            for a in os.listdir(adir):
                data = open(os.path.join(adir, a), "rb").read()
                name = a.split("_", 1)[1] if "_" in a else a
                atts.append("%s:%d:%s" % (name, len(data), hashlib.sha256(data).hexdigest()))
        folder = os.path.relpath(os.path.dirname(root), top)
        rows.append("\t".join([folder, subject] + sorted(atts)))
    return rows


def shown_body(body):
    """A long body as its length and hash, so a row stays one line."""
    body = body.strip()
    if len(body) > 100 or "\n" in body:
        return "%d chars %s" % (len(body), hashlib.sha256(body.encode()).hexdigest()[:16])
    return body


def file_entry(name, data):
    return "%s:%d:%s" % (name, len(data), hashlib.sha256(data).hexdigest())


def eml_tree(msg, path, rows):
    """One row per message of an .eml, attached messages (message/rfc822) below it."""
    subject = str(msg["subject"] or "")
    path = path + [subject]
    body, files = "", []
    for part in msg.walk():
        if part.get_content_type() == "text/plain" and part.get_filename() is None and not body:
            body = part.get_content().strip()
    for part in msg.iter_attachments():
        if part.get_content_type() == "message/rfc822":
            eml_tree(part.get_payload()[0], path, rows)
        else:
            files.append(file_entry(part.get_filename(), part.get_payload(decode=True) or b""))
    recipients = "to=%s cc=%s" % (msg["to"] or "", msg["cc"] or "")
    rows.append("\t".join([" > ".join(path), shown_body(body), recipients] + sorted(files)))


def readpst_tree(pst, scratch):
    out = run_readpst(pst, scratch)
    rows = []
    for root, _, files in os.walk(out):
        for f in files:
            if f.endswith(".eml"):
                with open(os.path.join(root, f), "rb") as fh:
                    raw = fh.read()
                # readpst starts each attached message with an mbox ">From " line.
                raw = re.sub(rb"(Content-Type: message/rfc822\r?\n\r?\n)>From [^\n]*\n", rb"\1", raw)
                eml_tree(email.message_from_bytes(raw, policy=email.policy.default), [], rows)
    return rows


def pff_message(folder, path, rows):
    subject = ""
    with open(os.path.join(folder, "OutlookHeaders.txt"), encoding="utf-8", errors="replace") as fh:
        for line in fh:
            if line.startswith("Subject:"):
                subject = line.split(":", 1)[1].strip()
    path = path + [subject]
    body = ""
    if os.path.exists(os.path.join(folder, "Message.txt")):
        body = open(os.path.join(folder, "Message.txt"), encoding="utf-8", errors="replace").read().strip()
    recipients = []
    if os.path.exists(os.path.join(folder, "Recipients.txt")):
        entry = {}
        for line in open(os.path.join(folder, "Recipients.txt"), encoding="utf-8", errors="replace"):
            if ":" in line:
                key, value = line.split(":", 1)
                entry[key.strip()] = value.strip()
            elif entry:
                recipients.append("%s <%s> %s" % (entry.get("Display name", ""), entry.get("Email address", ""),
                                                  entry.get("Recipient type", "")))
                entry = {}
        if entry:
            recipients.append("%s <%s> %s" % (entry.get("Display name", ""), entry.get("Email address", ""),
                                              entry.get("Recipient type", "")))
    files = []
    adir = os.path.join(folder, "Attachments")
    if os.path.isdir(adir):
        for a in sorted(os.listdir(adir)):
            full = os.path.join(adir, a)
            if os.path.isdir(full):
                for m in sorted(os.listdir(full)):
                    pff_message(os.path.join(full, m), path, rows)
            else:
                files.append(file_entry(a.split("_", 1)[1] if "_" in a else a, open(full, "rb").read()))
    rows.append("\t".join([" > ".join(path), shown_body(body), "; ".join(recipients)] + sorted(files)))


def pffexport_tree(pst, scratch):
    target = os.path.join(scratch, "pff")
    subprocess.run(["/usr/bin/pffexport", "-q", "-m", "all", "-t", target, pst], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    top = os.path.join(target + ".export", "Top of Outlook data file")
    rows = []
    for root, dirs, files in os.walk(top):
        if "Attachments" in os.path.relpath(root, top).split(os.sep):
            continue
        if "OutlookHeaders.txt" in files:
            pff_message(root, [], rows)
    return rows


if __name__ == "__main__":
    tool, pst, scratch = sys.argv[1:4]
    tools = {"readpst": readpst, "pffexport": pffexport, "readpst-tree": readpst_tree,
             "pffexport-tree": pffexport_tree}
    rows = tools[tool](pst, scratch)
    for r in sorted(rows):
        print(r)
