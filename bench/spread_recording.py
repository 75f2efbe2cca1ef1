#!/usr/bin/env python3
"""Spreads a small fragmented recording over the size of a real one: every mdat grows by a hole
of a sparse file (its samples stay where its moof says, at the start), so that the boxes lie
as far apart as at a high bit rate while the disk holds only the small file. For files written
with default_base_moof, whose sample offsets count from their moof; mfra, whose offsets would
be stale, is left out.

    spread_recording.py SOURCE TARGET MIB_PER_MDAT
"""

import struct
import sys


def main():
    source, target, grow = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
    data = open(source, "rb").read()
    with open(target, "wb") as out:
        at = 0
        while at + 8 <= len(data):
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            if size < 8:
                sys.exit(f"{source}: box at {at} has a size this script does not handle")
            if kind == b"mdat":
                if size + grow >= 1 << 32:
                    sys.exit("an mdat would need a 64-bit size")
                out.write(struct.pack(">I4s", size + grow, kind))
                out.write(data[at + 8:at + size])
                out.seek(grow, 1)
            elif kind != b"mfra":
                out.write(data[at:at + size])
            at += size
        out.truncate()


if __name__ == "__main__":
    main()
