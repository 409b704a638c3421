"""Answers cron questions with croniter, the reference the schedules are tested against.

Reads a JSON list of {"expr": text, "zone": IANA name, "start": Unix seconds} from the file named
by the first argument; prints a JSON list of the next fire time after each start, in Unix
seconds.
"""
import datetime
import json
import sys
import zoneinfo

from croniter import croniter

cases = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for case in cases:
    zone = zoneinfo.ZoneInfo(case["zone"])
    start = datetime.datetime.fromtimestamp(case["start"], zone)
    out.append(int(croniter(case["expr"], start).get_next(datetime.datetime).timestamp()))
print(json.dumps(out))
