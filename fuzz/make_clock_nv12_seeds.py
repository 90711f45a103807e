#!/usr/bin/python3
"""Writes the seed corpora of the frame clock and NV12 fuzzers.

Run from anywhere; the seeds land in fuzz/corpus/<fuzzer>/ beside this script. The byte layouts
follow the readers at the top of frame_clock_fuzzer.cpp and nv12_fuzzer.cpp.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# frame_clock_fuzzer: the first byte picks the container timescale (x % 3: 0 none, 1 one of
# 600, 1000, 12800, 15360, 24000, 30000, 90000, 10000000 by (x >> 2) % 8, 2 a drawn uint32).
# Then per frame a mode byte (x % 4: 0 raw int64, 1 frame k of rate (x >> 2) % 8 of 23.976, 25,
# 29.97, 30, 50, 60, 59.94, 29.99 plus int8 jitter % 3, 2 previous + int16, 3 previous + int32).
RATE_25, RATE_2997, RATE_60 = 1, 2, 5


def common(index):
    return bytes([(index << 2) | 1])


def rate_frames(rate, count, jitter=0):
    return b"".join(bytes([(rate << 2) | 1, jitter & 0xFF]) for _ in range(count))


def raw(*times):
    return b"".join(bytes([0]) + struct.pack("<q", t) for t in times)


CLOCK = {
    "25fps_container_90k": common(6) + rate_frames(RATE_25, 30),
    "2997fps_no_container": bytes([0]) + rate_frames(RATE_2997, 30, 1),
    "60fps_container_600_then_off_grid": common(0) + rate_frames(RATE_60, 12) + raw(123456789),
    "irregular_times_container_1000": common(1) + raw(0, 123, 400000, 810001, 1200000, 1999999,
                                                      2400000, 2800007, 3200000, 3600001),
    "fine_container_clock_huge_times": bytes([2]) + struct.pack("<I", 0x7FFFFFFF)
    + raw(2**62, -(2**62), 2**63 - 1),
    "negative_steps": common(3) + raw(-400000) + b"".join(bytes([2]) + struct.pack("<h", -4000)
                                                         for _ in range(10)),
}

# nv12_fuzzer: shape byte (bit 0: even sizes, bit 1: packed stride plus padding, (x >> 2) % 3:
# 0 enough bytes plus slack, 1 short, 2 a drawn length), width and height (uint16 % 301), stride
# draw (uint32), length draw (uint32), then pixel bytes repeated to fill.
def nv12(shape, width, height, stride, length, pixels):
    return bytes([shape]) + struct.pack("<HHII", width, height, stride, length) + pixels


NV12 = {
    "even_packed_enough": nv12(0b0011, 64, 48, 0, 0, bytes(range(256))),
    "even_padded": nv12(0b0011, 32, 16, 12, 5, b"\xff\x00\x80\x40"),
    "odd_sizes": nv12(0b0010, 7, 5, 0, 3, b"\x10\x20\x30\x40\x50"),
    "short_by_one": nv12(0b0111, 16, 16, 0, 0, b"\x00"),
    "overlapping_rows": nv12(0b0001, 8, 8, 4, 0, b"\x7f"),
    "zero_width": nv12(0b0000, 0, 9, 40, 0, b""),
    "drawn_length": nv12(0b1011, 300, 300, 0, 360000, b"\xfe\x01"),
}


def write(fuzzer, seeds):
    out = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("frame_clock_fuzzer", CLOCK)
    write("nv12_fuzzer", NV12)
