"""Reads HTTP dates with Python's email.utils, the reference the date parser is tested against.

Reads a JSON list of texts from the file named by the first argument; prints a JSON list of the
seconds since the epoch each names, or null for a text that is no date.
"""
import json
import sys
from email.utils import parsedate_to_datetime

out = []
for text in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        out.append(int(parsedate_to_datetime(text).timestamp()))
    except (TypeError, ValueError, IndexError, OverflowError):
        out.append(None)
print(json.dumps(out))
