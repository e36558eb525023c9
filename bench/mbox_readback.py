#!/usr/bin/python3
# Reads MBOX output back with Python's mailbox and email packages and
# compares two of them: the message count, the subjects and every
# attachment (name, size, SHA-256 of its decoded bytes).
#
#   mbox_readback.py OURS PEER
#
# OURS and PEER are each an mbox file or a folder of them (readpst -o
# writes one mbox a folder, nested as the store's folders are). Exit 0 when
# both hold the same messages, 1 on a difference (the first few printed).
import collections
import email
import email.policy
import hashlib
import mailbox
import os
import sys


def mbox_files(path):
    if os.path.isfile(path):
        return [path]
    found = []
    for root, _, names in os.walk(path):
        for name in sorted(names):
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                if f.read(5) == b"From ":
                    found.append(p)
    return sorted(found)


def read(path):
    subjects = collections.Counter()
    attachments = collections.Counter()
    count = 0
    attachment_bytes = 0
    for p in mbox_files(path):
        box = mailbox.mbox(p, factory=None, create=False)
        for key in box.iterkeys():
            msg = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
            count += 1
            subjects[str(msg.get("subject", "")).strip()] += 1
            for part in msg.walk():
                name = part.get_filename()
                if not name or part.is_multipart():
                    continue
                data = part.get_payload(decode=True) or b""
                attachment_bytes += len(data)
                attachments[(name, len(data), hashlib.sha256(data).hexdigest())] += 1
        box.close()
    return count, subjects, attachments, attachment_bytes


def differences(what, ours, peer):
    out = []
    for k in sorted(set(ours) | set(peer), key=repr):
        if ours[k] != peer[k]:
            out.append(f"  {what} {k!r}: ours {ours[k]}, peer {peer[k]}")
    return out


def main():
    if len(sys.argv) != 3:
        print("usage: mbox_readback.py OURS PEER", file=sys.stderr)
        return 2
    a = read(sys.argv[1])
    b = read(sys.argv[2])
    print(f"read back: ours {a[0]} messages, {a[3]} attachment bytes in {sum(a[2].values())} attachments; "
          f"peer {b[0]} messages, {b[3]} attachment bytes in {sum(b[2].values())} attachments")
    bad = []
    if a[0] != b[0]:
        bad.append(f"  message count: ours {a[0]}, peer {b[0]}")
    bad += differences("subject", a[1], b[1])
    bad += differences("attachment", a[2], b[2])
    if bad:
        print(f"read back DIFFERS ({len(bad)} differences):")
        print("\n".join(bad[:20]))
        return 1
    print("read back: the same messages, subjects and attachment bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
