#!/usr/bin/env python3
"""Saves a subset of one font face: only the characters the panel can draw with it.

usage: subset_face.py FONT INDEX OUTPUT (--texts-of FILE | --ranges A-B,C,...)

--texts-of FILE keeps the characters of every double-quoted literal in FILE (the panel's
fixed texts) plus printable ASCII; --ranges keeps the given hexadecimal code points and
ranges. Outlines and metrics are kept as they are; hinting is dropped (the panel's
rasteriser hints on its own), which keeps the embedded copy small.
"""
import argparse
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection, TTFont


def literal_characters(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    chars = set()
    for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
        chars.update(literal)
    chars.update(chr(c) for c in range(0x20, 0x7F))
    return {ord(c) for c in chars}


def parse_ranges(text):
    codepoints = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        codepoints.update(range(int(first, 16), int(last or first, 16) + 1))
    return codepoints


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("font")
    parser.add_argument("index", type=int)
    parser.add_argument("output")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--texts-of")
    group.add_argument("--ranges")
    args = parser.parse_args()

    if args.font.endswith(".ttc"):
        font = TTCollection(args.font).fonts[args.index]
    else:
        font = TTFont(args.font)
    codepoints = literal_characters(args.texts_of) if args.texts_of else parse_ranges(args.ranges)

    options = subset.Options()
    options.layout_features = ["*"]
    options.hinting = False
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(codepoints))
    subsetter.subset(font)
    font.save(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
