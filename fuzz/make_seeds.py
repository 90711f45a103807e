#!/usr/bin/python3
"""Writes the small seed corpora of the input fuzzers (box reader, buffer conversion).

Run from anywhere; the seeds land in fuzz/corpus/<fuzzer>/ beside this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def box(kind, payload=b"", size=None):
    return struct.pack(">I", 8 + len(payload) if size is None else size) + kind + payload


def large_box(kind, payload):
    return struct.pack(">I", 1) + kind + struct.pack(">Q", 16 + len(payload)) + payload


def full(version, body):
    return bytes([version, 0, 0, 0]) + body


ROTATIONS = {
    0: (0x10000, 0, 0, 0x10000),
    90: (0, 0x10000, 0xFFFF0000, 0),
    180: (0xFFFF0000, 0, 0, 0xFFFF0000),
    270: (0, 0xFFFF0000, 0x10000, 0),
}


def tkhd(version, degrees):
    a, b, c, d = ROTATIONS[degrees]
    matrix = struct.pack(">9I", a, b, 0, c, d, 0, 0, 0, 0x40000000)
    head = bytes(36 if version == 0 else 48)  # times, track id, duration, layer, volume
    return box(b"tkhd", full(version, head) + matrix + bytes(8))


def mdhd(version, timescale, duration):
    if version == 0:
        body = struct.pack(">IIII", 0, 0, timescale, duration)
    else:
        body = struct.pack(">QQIQ", 0, 0, timescale, duration)
    return box(b"mdhd", full(version, body + bytes(4)))


def hdlr(handler):
    return box(b"hdlr", full(0, bytes(4) + handler + bytes(12)) + b"\0")


def stts(entries):
    body = struct.pack(">I", len(entries)) + b"".join(struct.pack(">II", *e) for e in entries)
    return box(b"stts", full(0, body))


def trak(handler, timescale, duration, entries, tkhd_version=0, degrees=0):
    stbl = box(b"stbl", stts(entries))
    minf = box(b"minf", box(b"vmhd", bytes(12)) + stbl)
    mdia = box(b"mdia", mdhd(tkhd_version, timescale, duration) + hdlr(handler) + minf)
    return box(b"trak", tkhd(tkhd_version, degrees) + mdia)


def box_reader_seeds():
    ftyp = box(b"ftyp", b"isom\0\0\2\0isomiso2avc1mp41")
    video = trak(b"vide", 12800, 5120, [(10, 512)], 0, 90)
    sound = trak(b"soun", 48000, 48000, [(47, 1024)])
    yield "faststart", ftyp + box(b"moov", box(b"mvhd", bytes(100)) + video) + box(b"mdat", bytes(16))
    yield "moov_at_end", ftyp + large_box(b"mdat", bytes(32)) + box(b"moov", sound + video)
    yield "version1", ftyp + box(b"moov", trak(b"vide", 90000, 2**32 + 5, [(3, 3000)], 1, 270))
    yield "unknown_duration", box(b"moov", trak(b"vide", 30000, 0xFFFFFFFF, [(10, 1001), (5, 2002)]))
    yield "size_zero", ftyp + box(b"moov", video + box(b"free", bytes(4), size=0))
    yield "uuid", box(b"uuid", bytes(16) + b"x") + box(b"moov", video)


def conversion_seed(width, height, pitch, stride, length, flags, w, h, tw, th, buffer):
    head = struct.pack(">IIIiII", width, height, 512, pitch, stride, length)
    return head + bytes([flags, w, h, tw, th]) + buffer


def buffer_conversion_seeds():
    ramp = bytes(range(256)) * 16
    yield "top_down_resize", conversion_seed(1920, 1080, -7680, 7680, 7680 * 1088, 0x11, 8, 4, 4, 2, ramp[:128])
    yield "bottom_up_rotate", conversion_seed(1080, 1920, 4000, 24, 36, 0x24, 2, 2, 2, 2, ramp[:16])
    yield "padded_stride", conversion_seed(6, 2, 24, 24, 60, 0x0D, 6, 2, 3, 1, ramp[:64])
    yield "ambiguous", conversion_seed(2, 2, 8, 8, 36, 0x6E, 4, 4, 16, 16, ramp[:96])
    yield "short_buffer", conversion_seed(100, 3, 1, 0, 0, 0x1F, 16, 16, 7, 9, ramp[:100])


def write(name, seeds):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for label, data in seeds:
        with open(os.path.join(folder, label), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("box_reader_fuzzer", box_reader_seeds())
    write("buffer_conversion_fuzzer", buffer_conversion_seeds())
