#!/usr/bin/env python3
"""Writes a capture file to a path (a FIFO) at RATE request/reply pairs a
second, in slices of one millisecond, for the paced benchmarks.

    pace.py CAPTURE OUT RATE

The capture's frames are counted as pairs by the pushes of requests: every
frame with a TCP payload from a client port (not 27017) starts a pair. The
file's own header goes first; the frames follow at the rate, whatever their
timestamps say.
"""
import struct
import sys
import time

src, dst, rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
data = open(src, "rb").read()
magic = struct.unpack("<I", data[:4])[0]
endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
link = struct.unpack(endian + "I", data[20:24])[0]
l2 = {1: 14, 113: 16, 276: 20, 0: 4, 101: 0}.get(link, 14)
# Frame offsets and whether each starts a pair.
starts = []  # offsets of the frames that start pairs
at = 24
while at + 16 <= len(data):
    incl = struct.unpack(endian + "I", data[at + 8:at + 12])[0]
    frame = data[at + 16:at + 16 + incl]
    ip = frame[l2:]
    if len(ip) >= 20 and ip[0] >> 4 == 4 and ip[9] == 6:
        ihl = (ip[0] & 15) * 4
        tcp = ip[ihl:]
        if len(tcp) >= 20:
            dport = struct.unpack(">H", tcp[2:4])[0]
            off = (tcp[12] >> 4) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            if dport == 27017 and total - ihl - off > 0:
                starts.append(at)
    at += 16 + incl
starts.append(len(data))
with open(dst, "wb", buffering=0) as out:
    out.write(data[:24])
    sent = 0  # pairs written
    pos = 24
    t0 = time.monotonic()
    while sent < len(starts) - 1:
        due = min(len(starts) - 1, int((time.monotonic() - t0) * rate) + 1)
        if due > sent:
            end = starts[due] if due < len(starts) - 1 else len(data)
            out.write(data[pos:end])
            pos, sent = end, due
        time.sleep(0.001)
    out.write(data[pos:])
