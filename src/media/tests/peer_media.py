#!/usr/bin/env python3
"""The media attachments of a PST/OST or of a folder of loose .eml files,
read independently of the program. A store goes through libpff (pypff, the
library of pffexport; its stored names, where pffexport's file names
replace characters such as "&"), every folder from the root; a folder goes
through Python's email package, every part of each message outside
attached messages. Pictures, recordings and clips are told by their extension, else
by their first bytes. Prints a JSON list of {"name", "size", "sha256"}.

With --pffexport a store is read by the pffexport program instead
(`pffexport -m all -f all`): every file of a message's Attachments folder
outside attached messages, its name without the number pffexport puts
before it.

usage: peer_media.py [--pffexport] ARCHIVE | FOLDER"""
import email
import email.policy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

EXTENSIONS = {
    "jpg", "png", "gif", "bmp", "tif", "jpeg", "tiff", "webp", "heic", "heif", "avif",
    "mp4", "mov", "avi", "mkv", "wmv", "m4v", "mpg", "3gp", "flv", "webm", "mpeg",
    "mp3", "wav", "ogg", "flac", "opus", "m4a", "aac", "amr", "wma",
}
MAGICS = [b"\xff\xd8\xff", b"\x89PNG", b"GIF8", b"OggS", b"fLaC", b"ID3", b"II*\x00", b"MM\x00*"]


def is_media(name, data):
    base = name.replace("\\", "/").rstrip("/").rsplit("/", 1)[-1]
    if "." in base[1:]:
        if base.rsplit(".", 1)[1].lower() in EXTENSIONS:
            return True
        # A name with an extension of another kind is judged by its bytes too.
    if len(data) < 12:
        return False
    if data[:4] == b"RIFF":
        return data[8:12] in (b"WAVE", b"AVI ")
    if data[4:8] == b"ftyp":
        return True
    return any(data.startswith(m) for m in MAGICS)


def entry(name, data):
    return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def leaves(part):
    """The parts that are not containers, not entering attached messages."""
    if part.get_content_type() == "message/rfc822":
        return
    if part.is_multipart():
        for sub in part.get_payload():
            yield from leaves(sub)
    else:
        yield part


def from_folder(folder):
    out = []
    for root, _, names in sorted(os.walk(folder)):
        for n in sorted(names):
            if not n.lower().endswith(".eml"):
                continue
            with open(os.path.join(root, n), "rb") as f:
                raw = f.read()
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            crlf = b"\r\n" in raw
            for part in leaves(msg):
                name = part.get_filename() or ""
                data = part.get_payload(decode=True) or b""
                # A part sent as 7-bit lines (no transfer encoding) is
                # its lines as the file holds them: Python's parser ends
                # them with LF, the file with CRLF.
                cte = (part.get("Content-Transfer-Encoding") or "").strip().lower()
                if crlf and cte in ("", "7bit"):
                    data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                if is_media(name, data):
                    out.append(entry(name, data))
    return out


def attachment_name(att):
    long_name = short_name = None
    for rs in att.record_sets:
        for e in rs.entries:
            if e.entry_type == 0x3707:
                long_name = e.data_as_string
            elif e.entry_type == 0x3704:
                short_name = e.data_as_string
    return long_name or short_name or ""


def attach_method(att):
    for rs in att.record_sets:
        for e in rs.entries:
            if e.entry_type == 0x3705:
                return e.data_as_integer
    return None


def from_store(path):
    import pypff
    out = []

    def walk(folder):
        for m in folder.sub_messages:
            for i in range(m.number_of_attachments):
                att = m.get_attachment(i)
                # Links (by reference) and attached messages carry no file of their own.
                if attach_method(att) in (2, 3, 4, 5):
                    continue
                data = att.read_buffer(att.size) if att.size else b""
                name = attachment_name(att)
                if is_media(name, data):
                    out.append(entry(name, data))
        for f in folder.sub_folders:
            walk(f)

    f = pypff.file()
    f.open(path)
    walk(f.root_folder)
    return out


def from_pffexport(path):
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "export")
        subprocess.run(["pffexport", "-q", "-m", "all", "-f", "all", "-t", target, path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        top = target + ".export"
        for root, _, names in sorted(os.walk(top)):
            parts = os.path.relpath(root, top).split(os.sep)
            # An attached message is exported as AttachmentNNNNN/MessageNNNNN.
            if parts[-1] != "Attachments" or any(re.fullmatch(r"Attachment\d+", p) for p in parts):
                continue
            for n in sorted(names):
                with open(os.path.join(root, n), "rb") as f:
                    data = f.read()
                name = re.sub(r"^\d+_", "", n)
                if is_media(name, data):
                    out.append(entry(name, data))
    return out


if sys.argv[1] == "--pffexport":
    print(json.dumps(from_pffexport(sys.argv[2])))
else:
    src = sys.argv[1]
    print(json.dumps(from_folder(src) if os.path.isdir(src) else from_store(src)))
