#!/usr/bin/python3
"""Prints what a real reader sees in a workbook, as JSON: sheets, cells, widths, heights, fonts,
and the pictures with the cells they are anchored at."""
import json
import re
import sys
import zipfile

import openpyxl

path = sys.argv[1]
wb = openpyxl.load_workbook(path)
out = {"sheets": wb.sheetnames, "active": wb.active.title, "cells": {}, "widths": {}, "heights": {},
       "fonts": {}, "media": [], "anchors": []}
for ws in wb.worksheets:
    cells = {}
    fonts = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                cells[c.coordinate] = c.value
                fonts[c.coordinate] = [c.font.name, c.font.sz, bool(c.font.b), c.alignment.horizontal,
                                       c.alignment.vertical]
    out["cells"][ws.title] = cells
    out["fonts"][ws.title] = fonts
    out["widths"][ws.title] = {k: v.width for k, v in ws.column_dimensions.items() if v.width}
    out["heights"][ws.title] = {str(k): v.height for k, v in ws.row_dimensions.items() if v.height}

with zipfile.ZipFile(path) as z:
    names = z.namelist()
    out["media"] = sorted(n for n in names if n.startswith("xl/media/"))
    for n in sorted(names):
        if n.startswith("xl/drawings/drawing") and n.endswith(".xml"):
            xml = z.read(n).decode()
            for m in re.finditer(r"<xdr:from><xdr:col>(\d+)</xdr:col>.*?<xdr:row>(\d+)</xdr:row>", xml):
                descr = re.search(r'descr="([^"]*)"', xml)
                out["anchors"].append([n, int(m.group(1)), int(m.group(2)), descr.group(1) if descr else ""])
print(json.dumps(out))
