#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/, one small file a case.

The inputs follow the layouts read by fuzz_scientific.cpp and fuzz_bounded_format.cpp; the
checked-in files are this script's output, rerun it after changing a layout.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Edge size indexes in kEdgeSizes of fuzz_bounded_format.cpp.
EDGE = {0: 0, 1: 1, 2: 2, 255: 4, 256: 5, 1023: 7, 1024: 8, 0x7FFFFFFF: 11, 0x80000000: 12,
        0xFFFFFFFF: 14, 0x100000001: 16, 0x17FFFFFFF: 17, 0xFFFFFFFFFFFFFFFF: 19}

CP932_COLON = b"\x81\x46"
CP932_LAP = b"\x83\x79\x83\x8B\x83\x69\x83\x82"       # the lap points' display name
CP932_FILTER = b"\x83\x74\x83\x42\x83\x8B\x83\x5E"    # a filter name of double-byte characters


def scientific(bits, decimals=None):
    data = struct.pack("<Q", bits)
    return data if decimals is None else data + struct.pack("<b", decimals)


def bits_of(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


# Size choices of fuzz_bounded_format.cpp's read_size_choice.
def size_byte(n): return bytes([0, n])
def size_edge(n): return bytes([2, EDGE[n]])
def size_around(offset): return bytes([3]) + struct.pack("<b", offset)
def size_any(n): return bytes([5]) + struct.pack("<Q", n)
def null_buffer(n): return bytes([6, n])
def null_format(n): return bytes([7, n])


# Pieces of append_piece.
def literal(b): return bytes([0, len(b)]) + b
def text(b, repeat=1): return bytes([1, len(b)]) + b + bytes([repeat - 1])
def null_text(): return bytes([2])
def e6(value): return bytes([3]) + struct.pack("<d", value)
def e5(value): return bytes([4]) + struct.pack("<d", value)
def e_n(n, value, zeros=0): return bytes([5, n, zeros]) + struct.pack("<d", value)
def percent_percent(): return bytes([6])
def percent_then(c): return bytes([7]) + c
def colon(): return bytes([8])
def sec_suffix(): return bytes([9])
def lap_infix(): return bytes([10])
def mark(circle): return bytes([11, 1 if circle else 0])
def near(i): return bytes([12, i])
def repeat(c, count): return bytes([13]) + c + struct.pack("<H", count)
def plugin_format(i): return bytes([14, i])
def text_arg(b): return bytes([15, 1, len(b)]) + b
def value_arg(value): return bytes([15, 0]) + struct.pack("<d", value)


SCIENTIFIC = {
    "example-0.0012345678": scientific(bits_of(0.0012345678)),
    "example-9.9999996-carry": scientific(bits_of(9.9999996)),
    "example-12.5": scientific(bits_of(12.5)),
    "example-1.0-five": scientific(bits_of(1.0)),
    "example-0.000123456-five": scientific(bits_of(0.000123456)),
    "tie-1.2578125": scientific(bits_of(1.2578125)),
    "tie-1.265625": scientific(bits_of(1.265625)),
    "tie-18th-digit-2^-25": scientific(0x3E60000000000000, 16),
    "double-rounding-4999999999-then-8": scientific(0x3FF4DA95C853C148),
    "double-rounding-49999999999-then-9": scientific(0x4037F6DFA43FE5C9),
    "18th-digit-4-then-9": scientific(0x4075AB6353F7CED9),
    "seventeen-nines-then-8": scientific(0x3D06849B86A12B9B, 16),
    "largest-below-10": scientific(0x4023FFFFFFFFFFFF, 16),
    "zero": scientific(0),
    "negative-zero": scientific(0x8000000000000000),
    "smallest-subnormal": scientific(1, 16),
    "largest-subnormal": scientific(0x000FFFFFFFFFFFFF, 16),
    "smallest-normal": scientific(0x0010000000000000),
    "largest-double": scientific(0x7FEFFFFFFFFFFFFF, 16),
    "negative-largest-double": scientific(0xFFEFFFFFFFFFFFFF),
    "infinity": scientific(0x7FF0000000000000),
    "negative-infinity": scientific(0xFFF0000000000000),
    "quiet-nan": scientific(0x7FF8000000000000),
    "negative-nan": scientific(0xFFF8000000000001),
    "signalling-nan": scientific(0x7FF0000000000001),
    "nanosecond": scientific(bits_of(1e-9)),
    "decimals-0": scientific(bits_of(0.5), 0),
    "decimals-below-0": scientific(bits_of(0.5), -1),
    "decimals-above-16": scientific(bits_of(0.5), 17),
    "decimals-127": scientific(bits_of(123.456), 127),
}

BOUNDED = {
    "hookwatch-reading": size_edge(1024) + text(CP932_FILTER) + colon() + e6(0.0012345678)
        + sec_suffix(),
    "hookwatch-status": size_edge(1024) + plugin_format(2) + text_arg(CP932_FILTER)
        + text_arg(b"\x81\x9B"),
    "hookwatch-reading-format": size_edge(1024) + plugin_format(0) + text_arg(b"spin")
        + value_arg(9.9999996),
    "chainlap-title": size_edge(256) + text(CP932_LAP + b"2") + lap_infix() + e5(0.000123456),
    "chainlap-title-format": size_edge(256) + plugin_format(1) + text_arg(CP932_LAP + b"x")
        + value_arg(1.0),
    "1023-bytes-in-1024": size_edge(1024) + repeat(b"a", 1023),
    "1024-bytes-in-1024": size_edge(1024) + repeat(b"a", 1024),
    "255-byte-title-in-256": size_edge(256) + text(b"t" * 51, 5),
    "cut-splits-double-byte": size_around(-3) + text(CP932_FILTER, 3),
    "cut-by-one": size_around(-1) + literal(b"x") + e6(12.5),
    "fits-exactly": size_around(0) + text(b"\xff\x80\x81") + e5(-2.5),
    "size-1": size_edge(1) + literal(b"abc"),
    "size-2-cuts-double-byte": size_edge(2) + literal(CP932_COLON),
    "size-0": size_edge(0) + literal(b"abc"),
    "size-0x7FFFFFFF": size_edge(0x7FFFFFFF) + text(b"whole"),
    "size-0x80000000": size_edge(0x80000000) + text(b"nothing"),
    "size-0xFFFFFFFF": size_edge(0xFFFFFFFF) + literal(b"nothing"),
    "size-0x100000001": size_edge(0x100000001) + literal(b"nothing"),
    "size-0x17FFFFFFF": size_edge(0x17FFFFFFF) + literal(b"nothing"),
    "size-max": size_edge(0xFFFFFFFFFFFFFFFF) + literal(b"nothing"),
    "size-any-64-bit": size_any(0x0000000100000010) + literal(b"nothing"),
    "null-text": size_byte(32) + null_text() + literal(b"|") + null_text(),
    "null-buffer": null_buffer(16) + literal(b"abc"),
    "null-format": null_format(8) + literal(b"abc"),
    "percent-escapes": size_byte(64) + percent_percent() + percent_then(b"d") + percent_then(b"s")
        + text_arg(b"joined") + literal(b"%"),
    "near-conversions": size_byte(200) + b"".join(near(i) for i in range(24))
        + b"".join(value_arg(0.25 * i) for i in range(8)),
    "decimals-spelled": size_byte(255) + e_n(0, 1.5) + e_n(16, 1.5, 2) + e_n(17, 1.5)
        + e_n(255, 1.5),
    "non-finite": size_byte(64) + e6(float("inf")) + e5(float("-inf")) + e6(float("nan")),
    "high-bytes-text": size_byte(100) + text(bytes(range(1, 256))[127:]) + mark(False),
    "many-conversions": size_edge(1024) + b"".join(text(b"n%d" % i) + e6(i / 7) for i in range(5)),
}


def write(target, cases):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in cases.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_scientific", SCIENTIFIC)
write("fuzz_bounded_format", BOUNDED)
