#!/usr/bin/env python3
"""The attachments of a PST or of a folder of loose messages, read
independently of the program: readpst writes every attachment of a PST as
a file of its own; Python's email package lists each loose message's
attachments. Prints one
line per attachment: "MESSAGE FILE<TAB>NAME<TAB>BASE64 OF ITS BYTES"; an
attached message (message/rfc822) is printed with its bytes as serialised.

In a folder, an Outlook .msg file's attachments held by value are read
with olefile (its own attachment storages only, not those of a message
attached to it; an attached message has no bytes of its own there and is
listed by its display name and ".eml", with no bytes).

usage: peer_attachments.py ARCHIVE.pst | FOLDER"""
import base64
import email
import email.policy
import os
import subprocess
import sys
import tempfile


def attachments(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    if not msg.is_multipart() and msg.get_content_disposition() == "attachment":
        # A message whose whole body is the attachment.
        yield msg.get_filename() or "", msg.get_payload(decode=True) or b""
        return
    for part in msg.iter_attachments():
        name = part.get_filename() or ""
        if part.get_content_type() == "message/rfc822":
            inner = part.get_payload()
            data = (inner[0] if isinstance(inner, list) else inner).as_bytes()
        else:
            data = part.get_payload(decode=True) or b""
        yield name, data


def msg_attachments(path):
    import olefile
    ole = olefile.OleFileIO(path)
    storages = sorted({e[0] for e in ole.listdir() if e[0].startswith("__attach_version1.0_")})

    def stream(storage, tag):
        name = storage + "/__substg1.0_" + tag
        return ole.openstream(name).read() if ole.exists(name) else None

    for storage in storages:
        data = stream(storage, "37010102")
        if data is None:
            # An attached message (its own storage, no bytes here): listed
            # by its display name as the program names it, "{name}.eml",
            # with no bytes.
            if ole.exists(storage + "/__substg1.0_3701000D"):
                shown = (stream(storage, "3001001F") or b"").decode("utf-16-le", "replace")
                yield (shown if shown.lower().endswith(".eml") else shown + ".eml"), b""
            continue
        long_name, short_name = stream(storage, "3707001F"), stream(storage, "3704001F")
        name = (long_name or short_name or b"").decode("utf-16-le", "replace")
        yield name, data


def main():
    src = sys.argv[1]
    files = []
    if os.path.isdir(src):
        files = [os.path.join(src, n) for n in sorted(os.listdir(src)) if n.lower().endswith((".eml", ".msg"))]
        tmp = None
    else:
        # readpst -S writes each message's attachments as separate files
        # named "{message number}-{attachment name}" beside its text; one
        # process (-j 0), since its child processes number messages in a
        # race and a file of one message can overwrite another's.
        tmp = tempfile.TemporaryDirectory()
        subprocess.run(["readpst", "-S", "-D", "-q", "-j", "0", "-o", tmp.name, src], check=True, stdout=subprocess.DEVNULL)
        for root, _, names in os.walk(tmp.name):
            for n in sorted(names):
                number, dash, name = n.partition("-")
                if dash and number.isdigit():
                    with open(os.path.join(root, n), "rb") as f:
                        data = f.read()
                    rel = os.path.relpath(os.path.join(root, number), tmp.name)
                    print(rel + "\t" + name.replace("\t", " ") + "\t" + base64.b64encode(data).decode())
        return
    for path in files:
        rel = os.path.relpath(path, src if tmp is None else tmp.name)
        read = msg_attachments if path.lower().endswith(".msg") else attachments
        for name, data in read(path):
            print(rel + "\t" + name.replace("\t", " ").replace("\n", " ") + "\t" + base64.b64encode(data).decode())


main()
