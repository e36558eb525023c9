#!/usr/bin/python3
# Compares the messages our search finds with those grep finds in readpst's
# text export of the same store, on the messages both read.
#
#   search_hits_check.py STORE EXPORT_DIR OURS_LIST GREP_LIST...
#
# OURS_LIST holds our search's hits ("hit 0x<node id> ..." lines, as
# `archive_search_bench search ... --list` prints them); each GREP_LIST the
# files `grep -r -l` named (one a line; one list for each locale grep ran
# in). The store's messages are listed by pypff (node id, subject, body
# length), readpst's files by Python's email. A message is compared when its
# subject is unique in the store and in the export (so the file is known to
# be that message) and readpst wrote its whole body (readpst's text export
# leaves out some messages and cuts some bodies: those are counted and left
# out). Exit 1 when ours and any grep list differ on a compared message.
import collections
import email
import email.policy
import os
import re
import sys

import pypff


def norm(s):
    return re.sub(r"\s+", " ", s or "").strip()


def store_messages(path):
    f = pypff.file()
    f.open(path)
    out = {}

    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
                body = m.plain_text_body or m.html_body or b""
                out[m.identifier] = (norm(m.subject), len(body.rstrip(b"\0").strip()))
            except OSError:
                pass
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))

    walk(f.root_folder)
    f.close()
    return out


def export_files(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as fh:
                msg = email.message_from_binary_file(fh, policy=email.policy.default)
            try:
                part = msg.get_body(preferencelist=("plain", "html"))
                body = part.get_content() if part is not None else ""
                if isinstance(body, bytes):
                    body = body.decode("utf-8", "replace")
            except (LookupError, KeyError, ValueError):
                body = ""
            out[os.path.realpath(p)] = (norm(str(msg.get("subject", ""))), len(body.strip().encode("utf-8")))
    return out


def main():
    if len(sys.argv) < 5:
        print("usage: search_hits_check.py STORE EXPORT_DIR OURS_LIST GREP_LIST...", file=sys.stderr)
        return 2
    store = store_messages(sys.argv[1])
    files = export_files(sys.argv[2])
    ours = set()
    with open(sys.argv[3]) as fh:
        for line in fh:
            if line.startswith("hit 0x"):
                ours.add(int(line.split()[1], 16))
    in_store = collections.Counter(s for s, _ in store.values())
    in_export = collections.Counter(s for s, _ in files.values())
    file_of = {s: p for p, (s, _) in files.items() if in_export[s] == 1}
    lacking = sum(max(0, in_store[s] - in_export[s]) for s in in_store)
    compared, cut = {}, 0
    for node, (subject, length) in store.items():
        if in_store[subject] != 1 or subject not in file_of:
            continue
        path = file_of[subject]
        if files[path][1] + 16 < length * 0.98:
            cut += 1
            continue
        compared[node] = path
    print(f"  hits check: store {len(store)} messages, readpst wrote {len(files)} files "
          f"({lacking} messages missing, {cut} bodies cut); compared on {len(compared)}")
    bad = 0
    for grep_list in sys.argv[4:]:
        with open(grep_list) as fh:
            grep_files = {os.path.realpath(l.strip()) for l in fh if l.strip()}
        ours_c = {n for n in compared if n in ours}
        grep_c = {n for n, p in compared.items() if p in grep_files}
        only_ours, only_grep = ours_c - grep_c, grep_c - ours_c
        name = os.path.basename(grep_list)
        print(f"  {name}: ours {len(ours_c)}, grep {len(grep_c)} of the compared messages"
              + ("" if not (only_ours or only_grep) else f"; DIFFER: {len(only_ours)} only ours, {len(only_grep)} only grep"))
        for n in sorted(only_ours)[:5]:
            print(f"    only ours: 0x{n:08x} {store[n][0]!r}")
        for n in sorted(only_grep)[:5]:
            print(f"    only grep: 0x{n:08x} {store[n][0]!r} ({compared[n]})")
        bad += bool(only_ours or only_grep)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
