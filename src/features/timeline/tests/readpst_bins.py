#!/usr/bin/env python3
"""Messages of a PST per UTC day, ISO week, month, hour and weekday, worked
out independently of the program: readpst writes every folder as an mbox
file, Python's mailbox and email packages read each message's Date header
and turn it into UTC. Prints "GROUPING<TAB>KEY<TAB>COUNT" lines: day keys
YYYY-MM-DD, week keys YYYY-Www (ISO), month keys YYYY-MM (only those that
hold a message, oldest first), hour keys HH:00 (all 24) and weekday keys
Mon..Sun (all 7); then "undated<TAB>N".

usage: readpst_bins.py ARCHIVE.pst"""
import collections
import datetime
import email.utils
import mailbox
import os
import subprocess
import sys
import tempfile


def main():
    times = []
    undated = 0
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["readpst", "-q", "-j", "0", "-o", out, sys.argv[1]], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for root, _, files in os.walk(out):
            for name in files:
                for message in mailbox.mbox(os.path.join(root, name)):
                    try:
                        when = email.utils.parsedate_to_datetime(message["Date"]).astimezone(datetime.timezone.utc)
                    except (TypeError, ValueError):
                        undated += 1
                        continue
                    times.append(when)
    groups = {
        "day": collections.Counter(t.strftime("%Y-%m-%d") for t in times),
        "week": collections.Counter("%04d-W%02d" % t.isocalendar()[:2] for t in times),
        "month": collections.Counter(t.strftime("%Y-%m") for t in times),
    }
    for name, counts in groups.items():
        for key in sorted(counts):
            print("%s\t%s\t%d" % (name, key, counts[key]))
    hours = collections.Counter(t.hour for t in times)
    for h in range(24):
        print("hour\t%02d:00\t%d" % (h, hours[h]))
    days = collections.Counter(t.weekday() for t in times)
    for d, label in enumerate(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]):
        print("weekday\t%s\t%d" % (label, days[d]))
    print("undated\t%d" % undated)


if __name__ == "__main__":
    main()
