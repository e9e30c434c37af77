#!/usr/bin/env python3
"""Writes the golden learned-data set from the file layouts alone (struct +
hashlib), independently of the C++ writers that the test compares with it.

Set: symbol "TimeBasedTeach", no comment, type "LREAL"; description teach
type 1, mode 3, 2 cycles, 3 values, valid; data cycle time 10000, values
1.5, -2.25, 1e300 from index 0, saved at system time 789000000123456789 ns.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NAME, TYPE = b"TimeBasedTeach", b"LREAL"
TYPE_ID = struct.pack("<IHH8B", 0x18071995, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0E)

n, y, c = len(NAME), len(TYPE), 0
s, t = 49 + n + y + c, 61 + y
symbol = struct.pack("<5I2H3H", s, 0, 0, 8, 5, 8, 0, n, y, c) + NAME + b"\0" + TYPE + b"\0" + b"\0" + TYPE_ID
dtype = struct.pack("<8I5H", t, 1, 0, 0, 8, 0, 5, 0x81, y, 0, 0, 0, 0) + TYPE + b"\0\0\0" + TYPE_ID
header = struct.pack("<HHIIIII24x16x", 3, 64, 1, s, 1, t, 0)
image = header + symbol + dtype
assert len(symbol) == s and len(dtype) == t and len(image) == 64 + s + t
digest = hashlib.md5(image).digest()
tas = image[:48] + digest + image[64:]

d1, d2, d3 = struct.unpack("<IHH", digest[:8])
layout = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" % ((d1, d2, d3) + tuple(digest[8:]))
tad = ('{"source":"Orvanta PLC Lib","layout":"%s","cycleTime":10000,"dataSize":8,'
       '"systemId":"00000000-0000-0000-0000-000000000000","metadata":{"isValid":true,'
       '"teachType":1,"teachMode":3,"numCycles":2,"numValues":3}}' % layout).encode()

save_time = 789000000123456789 // 100 + 125911584000000000
tay = struct.pack("<HBBIIHH", 1, 32, 8, 8, 10000, 1, 0) + digest + struct.pack("<Q", save_time)
tay += struct.pack("<3d", 1.5, -2.25, 1e300)

for ext, data in ((".tas", tas), (".tad", tad), (".tay", tay)):
    with open(os.path.join(HERE, "TimeBasedTeach" + ext), "wb") as f:
        f.write(data)
