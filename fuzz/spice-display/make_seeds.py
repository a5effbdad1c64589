#!/usr/bin/env python3
"""Writes the seed inputs of the display fuzz harnesses (run from this folder)."""
import struct

JPEG = open("../spice-codecs/corpus/spice_jpeg_fuzz/small_420", "rb").read()


def msg(channel, mtype, body):
    return struct.pack("<BHH", channel, mtype, len(body)) + body


def rect(l, t, r, b):
    return struct.pack("<iiii", t, l, b, r)


def base(surface, l, t, r, b, clip=b"\x00"):
    return struct.pack("<I", surface) + rect(l, t, r, b) + clip


NO_MASK = b"\x00" + struct.pack("<iiI", 0, 0, 0)
CLIP1 = b"\x01" + struct.pack("<I", 1) + rect(2, 2, 30, 30)
surface = msg(0, 314, struct.pack("<IIIII", 0, 64, 64, 32, 1))
fill = msg(0, 302, base(0, 0, 0, 40, 40, CLIP1) + b"\x01" + struct.pack("<IH", 0x00ff0000, 8) + NO_MASK)
# copy of a 4x4 32-bit bitmap placed right after the fixed part
copy_fixed = base(0, 8, 8, 12, 12) + struct.pack("<I", 0) + rect(0, 0, 4, 4) + struct.pack("<HB", 8, 0) + NO_MASK
image_off = len(copy_fixed)
image = struct.pack("<QBBII", 0, 0, 0, 4, 4) + struct.pack("<BBIII", 8, 1, 4, 4, 16) + struct.pack("<I", 0) + bytes(range(64))
copy_body = bytearray(copy_fixed + image)
struct.pack_into("<I", copy_body, 21, image_off)
copy = msg(0, 304, bytes(copy_body))
monitors = msg(0, 317, struct.pack("<HH", 1, 4) + struct.pack("<7I", 0, 0, 64, 64, 0, 0, 0))
stream = msg(0, 122, struct.pack("<IIBBQIIII", 0, 3, 1, 1, 0, 16, 16, 16, 16) + rect(0, 0, 16, 16) + b"\x00")
frame = msg(0, 123, struct.pack("<III", 3, 5000, len(JPEG)) + JPEG)
report = msg(0, 319, struct.pack("<IIII", 3, 9, 2, 100))
cursor_init = msg(1, 101, struct.pack("<hhHHB", 1, 2, 0, 0, 1) + struct.pack("<HQBHHHH", 2, 7, 6, 2, 1, 0, 0)
                  + bytes([0, 0, 255, 0, 255, 255, 255, 0, 0x40]))
cursor_cached = msg(1, 103, struct.pack("<hhB", 3, 4, 1) + struct.pack("<HQBHHHH", 4, 7, 0, 0, 0, 0, 0))
cursor_move = msg(1, 104, struct.pack("<hh", 5, 6))

# Messages as QEMU sent them: an off-screen surface, a fill on it, a copy that
# names it as the source, and the copy with no source image (zero pointer)
# that QEMU sends when the guest does not declare the surface it reads.
QEMU = "../../spice-client/tests/fixtures/display/"


def qemu(name):
    return open(QEMU + name, "rb").read()


copy_surface_fixed = base(0, 8, 8, 24, 24) + struct.pack("<I", 57) + rect(0, 0, 16, 16) + struct.pack("<HB", 8, 0) + NO_MASK
copy_surface = msg(0, 304, copy_surface_fixed + struct.pack("<QBBII", 0, 104, 0, 16, 16) + struct.pack("<I", 1))
offscreen = (surface + msg(0, 314, qemu("qemu-surface1-create.bin")) + msg(0, 302, qemu("qemu-surface1-fill.bin"))
             + copy_surface + msg(0, 304, qemu("qemu-copy-from-surface1.bin"))
             + msg(0, 304, qemu("qemu-copy-null-source.bin")) + msg(0, 315, struct.pack("<I", 1)) + copy_surface)

seeds = {
    "offscreen_copy": b"\x00" + offscreen,
    "draw_standard": b"\x06" + surface + fill + copy + monitors,
    "stream_mjpeg": b"\x02" + surface + stream + report + frame + frame + msg(0, 125, struct.pack("<I", 3)),
    "cursor": b"\x00" + cursor_init + cursor_cached + cursor_move + msg(1, 107, struct.pack("<Q", 7)),
}
for name, data in seeds.items():
    open("corpus/spice_display_messages_fuzz/" + name, "wb").write(data)
open("corpus/spice_mjpeg_fuzz/small_420", "wb").write(JPEG)
open("corpus/spice_mjpeg_fuzz/cut_short", "wb").write(JPEG[: len(JPEG) // 2])
