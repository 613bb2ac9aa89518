#!/usr/bin/env python3
"""Round trips of PDU log files, worked out on their own as a check of zavlfa.

Usage: lfa_check.py FILE... (oldest first).  Pairs each request with its
reply by transaction number within a session (connector and instance):
a request written and the reply read are "outgoing", a request read and
the reply written "incoming".  Keep-alives are left out, a bind's reply
drops the requests still waiting, a reply logged before its request is
left out.  Prints per direction: count, left, mean and right of the
round trips on the ln(1 + x) scale (population deviation), as zavlfa does.
"""
import math
import re
import sys
from datetime import datetime

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{6}) \S+ +\(([^,]+),(\d+)\) "
                  r"(?:(?:Disconnected from .*)|(?:(Read|Write)(?: op: ?\S+)?(?: \(([^)]+)\))?(?: (.*))?))$")

waiting = {}  # (connector, instance, list) -> {trn: time}
samples = {"outgoing": [], "incoming": []}
for path in sys.argv[1:]:
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            stamp, frac, conn, inst, rw, op, rest = m.groups()
            t = datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S").timestamp() * 1e6 + int(frac)
            key = (conn, inst)
            if rw is None:  # a disconnection ends the session
                for k in [k for k in waiting if k[:2] == key]:
                    del waiting[k]
                continue
            if op is None or op.startswith("ENQUIRE_LINK"):
                continue
            fields = dict(p.split(":", 1) for p in (rest or "").split() if ":" in p)
            trn = fields.get("trn")
            if trn is None or not trn.lstrip("-").isdigit():
                continue
            reply = "_RESP" in op
            # Requests read wait in "out", written ones in "in".
            mine = "out" if rw == "Read" else "in"
            other = "in" if mine == "out" else "out"
            if not reply:
                waiting.setdefault(key + (mine,), {})[trn] = t
                continue
            req = waiting.get(key + (other,), {}).pop(trn, None)
            if req is None:
                continue
            if op.startswith("BIND"):
                waiting.pop(key + ("in",), None)
                waiting.pop(key + ("out",), None)
            x = round(t - req)
            if x < 0:
                continue
            direction = "outgoing" if rw == "Read" else "incoming"
            if x > 0:
                samples[direction].append(math.log1p(x))

for direction in ("outgoing", "incoming"):
    ys = samples[direction]
    if not ys:
        print(direction, 0)
        continue
    mean = sum(ys) / len(ys)
    dev = math.sqrt(sum((y - mean) ** 2 for y in ys) / len(ys))
    print(direction, len(ys), "%.0f %.0f %.0f" % (math.expm1(mean - dev), math.expm1(mean), math.expm1(mean + dev)))
