#!/usr/bin/env python3
"""Saves one face of an OpenType collection as a standalone font file.

usage: extract_cjk_face.py COLLECTION.ttc INDEX OUTPUT.otf
The panel embeds the Simplified Chinese face of Noto Sans CJK (index 2) this way, so the
program carries one face instead of the whole ten-face collection.
"""
import sys

from fontTools.ttLib import TTCollection


def main():
    collection, index, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    TTCollection(collection, lazy=True).fonts[index].save(output)


if __name__ == "__main__":
    main()
