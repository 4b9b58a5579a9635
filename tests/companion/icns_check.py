#!/usr/bin/env python3
"""Reads back the .icns file that the bundle's icon program writes, with a
decoder of its own (Python's zlib), and checks what the Finder relies on:
the container's lengths, one PNG entry per expected type at its pixel size,
valid PNG chunks, and the picture itself (transparent corners, the tile's
gradient, the white bars).

    icns_check.py MAKE_ICNS    run the program into a temporary folder and check its file
"""

import pathlib
import struct
import subprocess
import sys
import tempfile
import zlib

SIZES = {b"icp4": 16, b"icp5": 32, b"ic11": 32, b"ic12": 64, b"ic07": 128, b"ic13": 256,
         b"ic08": 256, b"ic14": 512, b"ic09": 512, b"ic10": 1024}


def fail(message):
    print("icns_check: " + message)
    sys.exit(1)


def read_png(data, where):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{where}: no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fail(f"{where}: bad CRC in {kind!r}")
        chunks.append((kind, body))
        at += 12 + length
    if [k for k, _ in chunks][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        fail(f"{where}: chunks out of order")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, interlace) != (8, 6, 0):
        fail(f"{where}: not 8-bit RGBA without interlacing")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        fail(f"{where}: {len(raw)} bytes of image data for {width}x{height}")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            upper_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xff
            elif kind == 2:
                line[i] = (line[i] + up) & 0xff
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else upper_left)) & 0xff
            elif kind != 0:
                fail(f"{where}: unknown filter {kind}")
        rows.append(line)
        previous = line
    return width, height, rows


def pixel(rows, x, y):
    return tuple(rows[y][x * 4:x * 4 + 4])


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "Kluva.icns"
        subprocess.run([sys.argv[1], str(path)], check=True)
        data = path.read_bytes()
    if data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
        fail("container header does not give the file's length")
    at, seen = 8, {}
    while at < len(data):
        kind, (length,) = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])
        if length < 8 or at + length > len(data):
            fail(f"entry {kind!r} runs past the end")
        seen[kind] = data[at + 8:at + length]
        at += length
    if set(seen) != set(SIZES):
        fail(f"entries {sorted(seen)} instead of {sorted(SIZES)}")
    for kind, size in SIZES.items():
        width, height, rows = read_png(seen[kind], kind.decode())
        if (width, height) != (size, size):
            fail(f"{kind.decode()} is {width}x{height}, not {size}x{size}")
        if pixel(rows, 0, 0)[3] != 0 or pixel(rows, size - 1, size - 1)[3] != 0:
            fail(f"{kind.decode()}: corners are not transparent")
        # The middle bar runs through the centre; the tile shows between the
        # first bar and the edge, violet at the top left, bluer at the bottom right.
        centre = pixel(rows, size // 2, size // 2)
        if size >= 32 and centre != (255, 255, 255, 255):
            fail(f"{kind.decode()}: centre {centre} is not the white bar")
        if size >= 64:
            top_left, bottom_right = pixel(rows, size * 12 // 64, size * 12 // 64), pixel(rows, size * 52 // 64, size * 52 // 64)
            if top_left[3] != 255 or bottom_right[3] != 255:
                fail(f"{kind.decode()}: the tile is not opaque inside")
            if not (top_left[0] > top_left[1] and bottom_right[2] > bottom_right[0] and top_left[2] > 200):
                fail(f"{kind.decode()}: gradient {top_left} to {bottom_right} is not violet to blue")
    print(f"icns_check: {len(seen)} PNG entries, 16 to 1024 pixels, {len(data)} bytes")


if __name__ == "__main__":
    main()
