#!/usr/bin/env python3
"""An independent reading of an iCalendar file, for the calendar tests.

Prints one line per event: its summary (escapes undone, "(untitled event)"
when empty), a tab, its start in UTC ("YYYY-MM-DD HH:MM:SS", or "-" when it
names no single instant: a floating time, a zone that is not an IANA name,
a skipped or repeated wall-clock time), a tab and its UID.
"""
import datetime
import sys
import zoneinfo


def unfold(text):
    lines = []
    for raw in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        if raw[:1] in (" ", "\t") and lines:
            lines[-1] += raw[1:]
        else:
            lines.append(raw)
    return lines


def split_line(line):
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == ":" and not quoted:
            return line[:i], line[i + 1:]
    return None, None


def params(head):
    parts, cur, quoted = [], "", False
    for ch in head:
        if ch == '"':
            quoted = not quoted
        if ch == ";" and not quoted:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    out = {}
    for p in parts[1:]:
        if "=" in p:
            k, v = p.split("=", 1)
            out[k.upper()] = v.strip('"')
    return parts[0].upper(), out


def unescape(v):
    out, i = "", 0
    while i < len(v):
        if v[i] == "\\" and i + 1 < len(v):
            out += "\n" if v[i + 1] in "nN" else v[i + 1]
            i += 2
        else:
            out += v[i]
            i += 1
    return out


def instant(value, ps):
    try:
        if ps.get("VALUE", "").upper() == "DATE" or len(value) == 8:
            return datetime.datetime.strptime(value, "%Y%m%d").strftime("%Y-%m-%d 00:00:00")
        if value.endswith("Z"):
            return datetime.datetime.strptime(value, "%Y%m%dT%H%M%SZ").strftime("%Y-%m-%d %H:%M:%S")
        local = datetime.datetime.strptime(value, "%Y%m%dT%H%M%S")
        zone = zoneinfo.ZoneInfo(ps["TZID"])
    except (ValueError, KeyError, zoneinfo.ZoneInfoNotFoundError):
        return "-"
    first = local.replace(tzinfo=zone, fold=0).astimezone(datetime.timezone.utc)
    second = local.replace(tzinfo=zone, fold=1).astimezone(datetime.timezone.utc)
    back = first.astimezone(zone).replace(tzinfo=None)
    if first != second or back != local:
        return "-"
    return first.strftime("%Y-%m-%d %H:%M:%S")


def main(path):
    with open(path, encoding="utf-8-sig") as f:
        lines = unfold(f.read())
    depth, props = 0, []
    for line in lines:
        head, value = split_line(line)
        if head is None:
            continue
        name, ps = params(head)
        if name == "BEGIN" and value.upper() == "VEVENT":
            depth, props = 1, []
        elif name == "BEGIN" and depth:
            depth += 1
        elif name == "END" and depth:
            depth -= 1
            if depth == 0:
                first = {}
                for n, p, v in props:
                    first.setdefault(n, (p, v))
                summary = unescape(first.get("SUMMARY", ({}, ""))[1]) or "(untitled event)"
                start = instant(first["DTSTART"][1], first["DTSTART"][0]) if "DTSTART" in first else "-"
                uid = unescape(first.get("UID", ({}, ""))[1])
                print(f"{summary}\t{start}\t{uid}".replace("\n", "\\n"))
        elif depth == 1:
            props.append((name, ps, value))


if __name__ == "__main__":
    main(sys.argv[1])
