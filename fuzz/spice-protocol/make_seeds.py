#!/usr/bin/env python3
"""Writes the hand-made seed messages of the spice_server_messages fuzzer.

Each seed is: u8 channel type, u16 message type (little-endian), body."""
import os
import struct
import sys

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "spice_server_messages")
os.makedirs(out, exist_ok=True)

def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v & 0xffffffff)
def u64(v): return struct.pack("<Q", v)
def rect(t, l, b, r): return u32(t) + u32(l) + u32(b) + u32(r)

def base(flags=0, clip=0):
    b = u16(1) + u8(0) + u8(flags)
    b += (u32(0xabcd) + u16(10) + u16(20) + u16(30) + u16(40)) if flags & 1 else rect(10, 20, 30, 40)
    b += u8(clip)
    if clip == 1:
        b += u32(0)
    return b

def patch32(b, at, v):
    return b[:at] + u32(v) + b[at + 4:]

def bitmap8():
    img = u64(77) + u8(0) + u8(0) + u32(2) + u32(2)
    img += u8(5) + u8(0) + u32(2) + u32(2) + u32(2)
    return img  # palette pointer and pixels follow

seeds = {}

def add(name, channel, mtype, body):
    seeds[name] = u8(channel) + u16(mtype) + body

add("set_ack", 1, 3, u32(1) + u32(20))
add("ping", 1, 4, u32(7) + u64(1) + bytes(16))
add("wait_for_channels", 2, 5, u8(1) + u8(1) + u8(0) + u64(5))
add("disconnecting", 3, 6, u64(1) + u32(0))
add("notify", 1, 7, u64(1) + u32(1) + u32(2) + u32(3) + u32(5) + b"hello\0")
add("session_bandwidth", 1, 9, u32(1000) + u32(2000))
add("pang", 3, 12, u32(3) + u64(4) + u16(7) + u32(1) + u32(2) + u32(3))
add("main_init", 1, 103, u32(0x1234) + u32(1) + u32(3) + u32(2) + u32(1) + u32(10) + u32(99) + u32(50323456))
add("channels_list", 1, 104, u32(3) + bytes([2, 0, 3, 0, 9, 1]))
add("mouse_mode", 1, 105, u16(3) + u16(2))
add("name", 1, 113, u32(5) + b"vm01\0")
add("uuid", 1, 114, bytes(range(16)))
add("migrate_begin", 1, 101, u16(5999) + u16(0xffff) + u32(10) + u32(20) + u32(12) + u32(30)
    + b"127.0.0.1\0" + b"C=XX,O=Test\0")
add("migrate_begin_seamless", 1, 116, u16(1) + u16(2) + u32(4) + u32(24) + u32(0) + u32(0) + u32(7) + b"abc\0")
add("handover_command_v4", 1, 120, u8(0) + u8(3) + u8(0) + u8(0x42) + u16(3) + u16(5000) + u8(0) + bytes([127, 0, 0, 1]) + u8(5))
add("handover_command_v6", 1, 120, u8(0) + u8(5) + u8(0) + u8(1) + u16(4) + u16(5001) + u8(0) + bytes(range(1, 17)))
add("handover_failure", 1, 121, bytes([0, 3, 0, 9, 5]) + u16(0x1234))
add("handover_indication", 1, 122, bytes([1, 5, 0, 1, 2, 3]))

# draw copy, compact base with one clip rectangle and an 8-bit bitmap with palette
b = base(3, 1)
src_field = len(b)
b += u32(0) + rect(0, 0, 2, 2) + u16(8) + u8(0) + u8(0) + u32(0) + u32(0) + u32(0)
b = patch32(b, 17, len(b))
b += u32(1) + rect(1, 2, 3, 4)
b = patch32(b, src_field, len(b))
img = bitmap8()
pal_field = len(b) + len(img)
b += img + u32(0) + bytes([1, 2, 3, 4])
b = patch32(b, pal_field, len(b))
b += u64(0x55) + u16(2) + u32(0xff0000) + u32(0x00ff00)
add("draw_copy_compact_clip", 2, 304, b)

# draw fill with a pattern brush from the cache
b = base() + u8(2)
pat_field = len(b)
b += u32(0) + u32(3) + u32(4) + u16(0x40) + u8(1) + u32(5) + u32(6) + u32(0)
b = patch32(b, pat_field, len(b))
b += u64(9) + u8(103) + u8(0) + u32(8) + u32(8)
add("draw_fill_pattern", 2, 302, b)

# draw stroke with a styled line and a two-segment path
b = base()
path_field = len(b)
b += u32(0) + u8(8) + u8(2)
style_field = len(b)
b += u32(0) + u8(1) + u32(0xffffff) + u16(8) + u16(8)
b = patch32(b, path_field, len(b))
b += u32(2) + u8(1) + u32(1) + u32(16) + u32(32) + u8(0x12) + u32(3) + b"".join(u32(i) for i in range(6))
b = patch32(b, style_field, len(b))
b += u32(48) + u32(32)
add("draw_stroke", 2, 310, b)

# draw text, one A1 glyph
b = base()
str_field = len(b)
b += u32(0) + rect(0, 0, 8, 8) + u8(1) + u32(1) + u8(0) + u16(8) + u16(8)
b = patch32(b, str_field, len(b))
b += u16(1) + u8(1) + u32(1) + u32(2) + u32(0) + u32(0) + u16(9) + u16(2) + bytes([0xff, 0x80, 1, 0])
add("draw_text", 2, 311, b)

# draw composite with mask and source transform, surface image
b = base()
src_field = len(b) + 4
b += u32(0x00180003) + u32(0) + u32(0) + u32(0x10000) + u32(0) + u32(0) + u32(0) + u32(0x10000) + u32(0)
b += u16(1) + u16(2) + u16(3) + u16(4)
b = patch32(b, src_field, len(b))
b = patch32(b, src_field + 4, len(b))
b += u64(1) + u8(104) + u8(0) + u32(4) + u32(4) + u32(3)
add("draw_composite", 2, 318, b)

# alpha blend with a QUIC image; opaque with LZ_PLT; rop3 with JPEG alpha; transparent with zlib-glz
for name, mtype, op, image in [
        ("draw_alpha_blend_quic", 313, u8(1) + u8(128) + u32(0) + rect(0, 0, 1, 1),
         u64(3) + u8(1) + u8(0) + u32(1) + u32(1) + u32(4) + b"QUIC"),
        ("draw_transparent_zlib", 312, u32(0) + rect(0, 0, 1, 1) + u32(1) + u32(2),
         u64(3) + u8(107) + u8(0) + u32(1) + u32(1) + u32(33) + u32(4) + b"x^\0\0"),
        ("draw_blend_lz4", 305, u32(0) + rect(0, 0, 1, 1) + u16(8) + u8(0) + u8(0) + u32(0) + u32(0) + u32(0),
         u64(3) + u8(109) + u8(0) + u32(1) + u32(1) + u32(6) + bytes([1, 8, 0, 0, 0, 0])),
        ("draw_rop3_jpeg_alpha", 309, u32(0) + rect(0, 0, 1, 1) + u8(0) + u8(0xcc) + u8(0) + u8(0) + u32(0) + u32(0) + u32(0),
         u64(3) + u8(108) + u8(0) + u32(1) + u32(1) + u8(1) + u32(2) + u32(4) + bytes([0xff, 0xd8, 0, 0])),
        ("draw_opaque_lz_plt", 303, u32(0) + rect(0, 0, 1, 1) + u8(1) + u32(7) + u16(8) + u8(0) + u8(0) + u32(0) + u32(0) + u32(0),
         u64(3) + u8(100) + u8(0) + u32(1) + u32(1) + u8(2) + u32(2) + u64(99) + b"LZ"),
]:
    b = base()
    field = len(b) + (2 if mtype == 313 else 0)
    b += op
    b = patch32(b, field, len(b))
    b += image
    add(name, 2, mtype, b)

add("draw_whiteness", 2, 307, base() + u8(0) + u32(0) + u32(0) + u32(0))
add("copy_bits", 2, 104, base() + u32(11) + u32(12))
add("stream_create", 2, 122, u32(0) + u32(12) + u8(1) + u8(1) + u64(0) + u32(64) + u32(48) + u32(64) + u32(48)
    + rect(0, 0, 48, 64) + u8(1) + u32(1) + rect(1, 2, 3, 4))
add("stream_data", 2, 123, u8(7) + u16(0) + u8(1) + u32(1000) + u16(25) + u32(3) + b"abc")
add("stream_data_sized", 2, 316, u8(1) + u16(0) + u8(0) + u32(5) + u32(32) + u32(16) + rect(0, 0, 16, 32) + u32(1) + b"\x09")
add("stream_clip", 2, 124, u32(4) + u8(1) + u32(0))
add("inval_list", 2, 105, u16(2) + u8(1) + u64(10) + u8(1) + u64(11))
add("surface_create", 2, 314, u32(0) + u32(640) + u32(400) + u32(32) + u32(1))
add("monitors_config", 2, 317, u16(1) + u16(4) + u32(0) + u32(0) + u32(1024) + u32(768) + u32(0) + u32(0) + u32(0))
add("stream_activate_report", 2, 319, u32(1) + u32(2) + u32(30) + u32(1000))
add("gl_scanout", 2, 320, u32(1) + u32(2) + u32(3) + u32(4) + u32(1))
add("display_mm_time", 2, 323, u32(5) + u16(6))
add("display_orva_data", 2, 322, b"opaque")
add("inputs_init", 3, 101, u16(4))
add("inputs_change_language", 3, 103, u32(0x409))
add("cursor_init", 4, 101, u16(1) + u16(2) + u16(0) + u16(0) + u8(1) + u16(1))
add("cursor_set_mono", 4, 103, u16(5) + u16(6) + u8(1) + u16(0) + u64(3) + u8(1) + u16(8) + u16(2) + u16(0) + u16(0) + bytes(4))
add("cursor_set_alpha", 4, 103, u16(5) + u16(6) + u8(1) + u16(2) + u64(3) + u8(0) + u16(2) + u16(2) + u16(0) + u16(0) + bytes(16))
add("cursor_trail", 4, 106, u16(3) + u16(4))
add("playback_data", 5, 101, u32(5) + bytes(32))
add("playback_mode", 5, 102, u32(5) + u16(3))
add("playback_start", 5, 103, u32(2) + u16(1) + u32(48000) + u32(77))
add("playback_volume", 5, 105, u8(2) + u16(100) + u16(200))
add("playback_extra", 5, 108, u16(3) + u32(960))
add("playback_data_ex", 5, 109, u8(3) + u32(1234) + u8(9) + b"pcm")
add("record_start", 6, 101, u32(2) + u16(1) + u32(48000))
add("record_mute", 6, 104, u8(1))
add("smartcard_data", 8, 101, u32(2) + u32(0) + u32(4) + u32(0))
add("usbredir_compressed", 9, 102, u8(1) + u32(100) + bytes(10))
add("port_init", 10, 201, u32(9) + u32(9) + u8(1) + b"org.qemu\0")
add("webdav_event", 11, 202, u8(0))

for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}", file=sys.stderr)
