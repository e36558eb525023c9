#!/usr/bin/python3
# Prints every message of a PST as libpff (pypff) reads it, one line each:
# identifier, folder name, subject, sender name, then per attachment its
# size, tab-separated. Used by the salvage tests as an independent reader.
import sys

import pypff


def clean(s):
    return (s or "").replace("\t", " ").replace("\r", " ").replace("\n", " ")


def walk(folder, depth):
    if depth > 64:
        return
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        sizes = []
        for k in range(m.number_of_attachments):
            sizes.append(str(m.get_attachment(k).size))
        print("\t".join([str(m.identifier), clean(folder.name), clean(m.subject), clean(m.sender_name)] + sizes))
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i), depth + 1)


f = pypff.file()
f.open(sys.argv[1])
walk(f.get_root_folder(), 0)
f.close()
