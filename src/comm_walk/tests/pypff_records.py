# The sender and recipient records of every message below the top folder of
# a PST, read with libpff (python3-pypff), an independent reader: one line
# per message with a sender or recipients, "from<TAB>to<TAB>subject<TAB>date",
# tabs and line breaks in texts written as \t and \n. With --times: the
# delivery time (FILETIME) of every message that has one, one a line.
import sys
import pypff

SENT_REPR_NAME, SMTP, SENDER_EMAIL, DISPLAY_TO, SUBJECT, DELIVERY = 0x0042, 0x39FE, 0x0C1F, 0x0E04, 0x0037, 0x0E06
OPENED = (0x5D01, 0x5D02, 0x0C1F, 0x0065)


def props(item):
    out = {}
    for rs in item.record_sets:
        for e in rs.entries:
            if e.entry_type in out:
                continue
            try:
                if e.value_type in (0x1E, 0x1F):
                    out[e.entry_type] = e.get_data_as_string() or ""
                elif e.value_type == 0x40:
                    out[e.entry_type] = e.get_data_as_integer()
            except Exception:
                pass
    return out


def internet(a):
    return a is not None and "@" in a and not a.startswith("/")


def sender(p):
    name = p.get(SENT_REPR_NAME) or ""
    if isinstance(p.get(SMTP), str):
        address = p[SMTP]
    elif isinstance(p.get(SENDER_EMAIL), str) and internet(p[SENDER_EMAIL]):
        address = p[SENDER_EMAIL]
    else:
        address = ""
        for pid in OPENED:
            if isinstance(p.get(pid), str):
                address = p[pid] if internet(p[pid]) else ""
                break
    if name and address:
        return f"{name} <{address}>"
    return address or name


def clean(s):
    # The stored prefix: the marker and the character after it (a subject
    # that is the marker and one character keeps that character, as the
    # viewer's readers do).
    if s.startswith("\x01"):
        s = s[1:]
        if len(s) > 1:
            s = s[1:]
    return s


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def walk(folder, out, times):
    for i in range(folder.get_number_of_sub_messages()):
        p = props(folder.get_sub_message(i))
        if times:
            if isinstance(p.get(DELIVERY), int) and p[DELIVERY] > 0:
                out.append(str(p[DELIVERY]))
            continue
        frm, to = sender(p), p.get(DISPLAY_TO) or ""
        if not isinstance(to, str):
            to = ""
        if frm or to:
            subject = p.get(SUBJECT)
            subject = clean(subject) if isinstance(subject, str) else ""
            date = p.get(DELIVERY) if isinstance(p.get(DELIVERY), int) else 0
            out.append("\t".join([esc(frm), esc(to), esc(subject), str(date)]))
    for i in range(folder.get_number_of_sub_folders()):
        walk(folder.get_sub_folder(i), out, times)


def main():
    f = pypff.file()
    times = "--times" in sys.argv[2:]
    f.open(sys.argv[1])
    root = f.get_root_folder()
    # The top folder: the root's sub-folder that holds the mail folders
    # ("Top of Personal Folders", "Top of Outlook data file", ...); the
    # root's other sub-folders (search roots) are not walked.
    tops = [root.get_sub_folder(i) for i in range(root.get_number_of_sub_folders())]
    top = [t for t in tops if (t.name or "").startswith("Top of")]
    out = []
    for t in top or [root]:
        walk(t, out, times)
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
