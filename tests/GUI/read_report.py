#!/usr/bin/python3
"""Reads an exported report the way other programs do and prints what they see as JSON.

read_report.py csv FILE DELIMITER  -> {"rows": [[cell, ...], ...]} (csv module, utf-8-sig)
read_report.py html FILE           -> {"title": ..., "caption": ..., "rows": [[cell, ...], ...]}
The HTML is parsed with html.parser; a stray or unbalanced tag, text outside the body or
a missing byte-order mark is an error (exit status 1).
"""
import csv
import json
import sys
from html.parser import HTMLParser

VOID = {"meta", "br"}


class TableReader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.rows = [], [], []
        self.title = self.caption = None
        self.text = None

    def handle_starttag(self, tag, attrs):
        if tag in VOID:
            return
        self.stack.append(tag)
        if tag == "tr":
            self.rows.append([])
        if tag in ("td", "th", "title", "caption"):
            self.text = ""

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("unexpected </%s> with open %s" % (tag, self.stack))
            return
        self.stack.pop()
        if tag in ("td", "th"):
            self.rows[-1].append(self.text.strip(" \r\n"))
        elif tag == "title":
            self.title = self.text.strip(" \r\n")
        elif tag == "caption":
            self.caption = self.text.strip(" \r\n")
        self.text = None

    def handle_data(self, data):
        if self.text is not None:
            self.text += data
        elif data.strip() and self.stack[-1:] != ["style"]:
            self.errors.append("text outside a cell: %r" % data)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "csv":
        with open(path, newline="", encoding="utf-8") as f:
            print(json.dumps({"rows": list(csv.reader(f, delimiter=sys.argv[3]))}))
        return 0
    raw = open(path, "rb").read()
    if not raw.startswith(b"\xef\xbb\xbf"):
        print("missing byte-order mark", file=sys.stderr)
        return 1
    parser = TableReader()
    parser.feed(raw.decode("utf-8-sig"))
    parser.close()
    if parser.stack:
        parser.errors.append("unclosed %s" % parser.stack)
    if parser.errors:
        print("\n".join(parser.errors), file=sys.stderr)
        return 1
    print(json.dumps({"title": parser.title, "caption": parser.caption, "rows": parser.rows}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
