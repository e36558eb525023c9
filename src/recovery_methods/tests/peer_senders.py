# Every message of a PST or OST as libpff (python3-pypff) reads it, an
# independent reader, as JSON: its Internet message id (0x1035), subject,
# client submit time and the sender's address chosen as the viewer chooses
# it (0x5D01, then 0x5D02, when not blank; then 0x0065, then 0x0C1F, when
# an internet address: holds "@" and does not begin with "/"). The second
# argument is the folder of pypff_records.py, whose property reading it uses.
import json
import sys

import pypff

sys.path.insert(0, sys.argv[2])
from pypff_records import props  # noqa: E402


def text(p, pid):
    v = p.get(pid)
    return v if isinstance(v, str) else None


def sender(p):
    for pid in (0x5D01, 0x5D02):
        v = text(p, pid)
        if v is not None and v.strip():
            return v.strip()
    for pid in (0x0065, 0x0C1F):
        v = text(p, pid)
        if v is not None and "@" in v and not v.strip().startswith("/"):
            return v.strip()
    return ""


def walk(folder, depth, out):
    if depth > 64:
        return
    for i in range(folder.get_number_of_sub_messages()):
        p = props(folder.get_sub_message(i))
        t = p.get(0x0039)
        out.append({"message_id": text(p, 0x1035) or "", "subject": text(p, 0x0037) or "",
                    "submit": t if isinstance(t, int) else 0, "sender": sender(p)})
    for i in range(folder.get_number_of_sub_folders()):
        walk(folder.get_sub_folder(i), depth + 1, out)


f = pypff.file()
f.open(sys.argv[1])
messages = []
walk(f.get_root_folder(), 0, messages)
f.close()
json.dump(messages, sys.stdout)
