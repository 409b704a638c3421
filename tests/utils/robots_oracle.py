"""Answers robots.txt questions with Protego, the reference the parser is tested against.

Reads a JSON list of {"robots": text, "url": address, "agent": product token} from the file
named by the first argument; prints a JSON list of {"allowed": bool, "delay": number or null}.
"""
import json
import sys

from protego import Protego

cases = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for case in cases:
    rp = Protego.parse(case["robots"])
    out.append({"allowed": rp.can_fetch(case["url"], case["agent"]),
                "delay": rp.crawl_delay(case["agent"])})
print(json.dumps(out))
