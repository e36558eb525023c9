#!/usr/bin/env python3
"""Messages of a PST per UTC month, worked out independently of the program:
readpst writes every folder as an mbox file, Python's mailbox and email
packages read each message's Date header and turn it into UTC. Prints one
line per month from the first to the last, "YYYY-MM<TAB>COUNT", months
without a message included with count 0; then "undated<TAB>N".

usage: readpst_months.py ARCHIVE.pst"""
import collections
import datetime
import email.utils
import mailbox
import os
import subprocess
import sys
import tempfile


def main():
    counts = collections.Counter()
    undated = 0
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["readpst", "-q", "-j", "0", "-o", out, sys.argv[1]], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for root, _, files in os.walk(out):
            for name in files:
                for message in mailbox.mbox(os.path.join(root, name)):
                    date = message["Date"]
                    try:
                        when = email.utils.parsedate_to_datetime(date).astimezone(datetime.timezone.utc)
                    except (TypeError, ValueError):
                        undated += 1
                        continue
                    counts[(when.year, when.month)] += 1
    if counts:
        year, month = min(counts)
        while (year, month) <= max(counts):
            print("%04d-%02d\t%d" % (year, month, counts[(year, month)]))
            year, month = (year + 1, 1) if month == 12 else (year, month + 1)
    print("undated\t%d" % undated)


if __name__ == "__main__":
    main()
