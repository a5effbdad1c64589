#!/usr/bin/env python3
"""Writes the ternary raster operation handlers (rop3_handlers.h).

Every one of the 256 codes gets four handlers (colour and pattern operand,
16 and 32 bits per pixel), each with the code's formula written out in its
inner loop, and the four dispatch tables. A code is named in reverse Polish
notation over D (destination), S (source) and P (pattern or colour) with the
operators a (and), o (or), x (exclusive or) and n (not); the name's value
with P = 0xF0, S = 0xCC and D = 0xAA must be the code, which is checked here.
"""
import sys

# Codes whose function depends on all three operands.
THREE_OPERAND = """
01 DPSoon 02 DPSona 04 SDPona 06 PDSxnon 07 PDSaon 08 SDPnaa 09 PDSxon 0B PSDnaon
0D PDSnaon 0E PDSonon 10 PDSona 12 SDPxnon 13 SDPaon 14 DPSxnon 15 DPSaon 16 PSDPSanaxx
17 SSPxDSxaxn 18 SPxPDxa 19 SDPSanaxn 1A PDSPaox 1B SDPSxaxn 1C PSDPaox 1D DSPDxaxn
1E PDSox 1F PDSoan 20 DPSnaa 21 SDPxon 23 SPDnaon 24 SPxDSxa 25 PDSPanaxn 26 SDPSaox
27 SDPSxnox 28 DPSxa 29 PSDPSaoxxn 2A DPSana 2B SSPxPDxaxn 2C SPDSoax 2D PSDnox
2E PSDPxox 2F PSDnoan 31 SDPnaon 32 SDPSoox 34 SPDSaox 35 SPDSxnox 36 SDPox 37 SDPoan
38 PSDPoax 39 SPDnox 3A SPDSxox 3B SPDnoan 3D SPDSonox 3E SPDSnaox 40 PSDnaa 41 DPSxon
42 SDxPDxa 43 SPDSanaxn 45 DPSnaon 46 DSPDaox 47 PSDPxaxn 48 SDPxa 49 PDSPDaoxxn
4A DPSDoax 4B PDSnox 4C SDPana 4D SSPxDSxoxn 4E PDSPxox 4F PDSnoan 51 DSPnaon 52 DPSDaox
53 SPDSxaxn 54 DPSonon 56 DPSox 57 DPSoan 58 PDSPoax 59 DPSnox 5B DPSDonox 5C DPSDxox
5D DPSnoan 5E DPSDnaox 60 PDSxa 61 DSPDSaoxxn 62 DSPDoax 63 SDPnox 64 SDPSoax 65 DSPnox
67 SDPSonox 68 DSPDSonoxxn 69 PDSxxn 6A DPSax 6B PSDPSoaxxn 6C SDPax 6D PDSPDoaxxn
6E SDPSnoax 6F PDSxnan 70 PDSana 71 SSDxPDxaxn 72 SDPSxox 73 SDPnoan 74 DSPDxox
75 DSPnoan 76 SDPSnaox 78 PDSax 79 DSPDSoaxxn 7A DPSDnoax 7B SDPxnan 7C SPDSnoax
7D DPSxnan 7E SPxDSxo 7F DPSaan 80 DPSaa 81 SPxDSxon 82 DPSxna 83 SPDSnoaxn 84 SDPxna
85 PDSPnoaxn 86 DSPDSoaxx 87 PDSaxn 89 SDPSnaoxn 8A DSPnoa 8B DSPDxoxn 8C SDPnoa
8D SDPSxoxn 8E SSDxPDxax 8F PDSanan 90 PDSxna 91 SDPSnoaxn 92 DPSDPoaxx 93 SPDaxn
94 PSDPSoaxx 95 DPSaxn 96 DPSxx 97 PSDPSonoxx 98 SDPSonoxn 9A DPSnax 9B SDPSoaxn
9C SPDnax 9D DSPDoaxn 9E DSPDSaoxx 9F PDSxan A1 PDSPnaoxn A2 DPSnoa A3 DPSDxoxn
A4 PDSPonoxn A6 DSPnax A7 PDSPoaxn A8 DPSoa A9 DPSoxn AB DPSono AC SPDSxax AD DPSDaoxn
AE DSPnao B0 PDSnoa B1 PDSPxoxn B2 SSPxDSxox B3 SDPanan B4 PSDnax B5 DPSDoaxn
B6 DPSDPaoxx B7 SDPxan B8 PSDPxax B9 DSPDaoxn BA DPSnao BC SPDSanax BD SDxPDxan
BE DPSxo BF DPSano C1 SPDSnaoxn C2 SPDSonoxn C4 SPDnoa C5 SPDSxoxn C6 SDPnax
C7 PSDPoaxn C8 SDPoa C9 SPDoxn CA DPSDxax CB SPDSaoxn CD SDPono CE SDPnao D0 PSDnoa
D1 PSDPxoxn D2 PDSnax D3 SPDSoaxn D4 SSPxPDxax D5 DPSanan D6 PSDPSaoxx D7 DPSxan
D8 PDSPxax D9 SDPSaoxn DA DPSDanax DB SPxDSxan DC SPDnao DE SDPxo DF SDPano E0 PDSoa
E1 PDSoxn E2 DSPDxax E3 PSDPaoxn E4 SDPSxax E5 PDSPaoxn E6 SDPSanax E7 SPxPDxan
E8 SSPxDSxax E9 DSPDSanaxxn EA DPSao EB DPSxno EC SDPao ED SDPxno EF SDPnoo F1 PDSono
F2 PDSnao F4 PSDnao F6 PDSxo F7 PDSano F8 PDSao F9 PDSxno FB DPSnoo FD PSDnoo FE DPSoo
"""

# Codes that depend on fewer operands ("0" and "1" are the constants).
FEWER_OPERANDS = """
00 0 FF 1 CC S AA D F0 P 33 Sn 55 Dn 0F Pn 66 DSx 5A DPx 3C PSx 99 DSxn A5 PDxn C3 PSxn
88 DSa A0 DPa C0 PSa EE DSo FA DPo FC PSo 11 DSon 05 DPon 03 PSon 77 DSan 5F DPan 3F PSan
22 DSna 44 SDna 0A DPna 50 PDna 30 PSna 0C SPna BB DSno DD SDno AF DPno F5 PDno CF SPno
F3 PSno
"""


def parse(table):
    words = table.split()
    return [(int(words[i], 16), words[i + 1]) for i in range(0, len(words), 2)]


def evaluate(name, values, mask):
    stack = []
    for c in name:
        if c in "DSP":
            stack.append(values[c])
        elif c == "0":
            stack.append(0)
        elif c == "1":
            stack.append(mask)
        elif c == "n":
            stack.append(~stack.pop() & mask)
        else:
            b, a = stack.pop(), stack.pop()
            stack.append({"a": a & b, "o": a | b, "x": a ^ b}[c])
    if len(stack) != 1:
        raise ValueError("malformed name " + name)
    return stack[0]


def expression(name, ctype):
    stack = []
    for c in name:
        if c in "DSP":
            stack.append(c.lower())
        elif c == "0":
            stack.append("(%s)0" % ctype)
        elif c == "1":
            stack.append("(%s)~(%s)0" % (ctype, ctype))
        elif c == "n":
            stack.append("(%s)~%s" % (ctype, stack.pop()))
        else:
            b, a = stack.pop(), stack.pop()
            stack.append("(%s %s %s)" % (a, {"a": "&", "o": "|", "x": "^"}[c], b))
    return stack[0]


def main():
    codes = parse(THREE_OPERAND) + parse(FEWER_OPERANDS)
    seen = {}
    for code, name in codes:
        value = evaluate(name, {"P": 0xF0, "S": 0xCC, "D": 0xAA}, 0xFF)
        if value != code:
            raise SystemExit("rop3 name %s evaluates to %02X, not %02X" % (name, value, code))
        if code in seen:
            raise SystemExit("rop3 code %02X named twice" % code)
        seen[code] = name
    if len(seen) != 256 or len(parse(THREE_OPERAND)) != 218:
        raise SystemExit("rop3 table incomplete")

    out = []
    w = out.append
    w("/* Generated by gen/rop3_gen.py: do not edit. */")
    w("#define ROP3_PATTERN_LINE 512")
    for code in range(256):
        name = seen[code]
        for bits in (16, 32):
            t = "uint%d_t" % bits
            expr = expression(name, t)
            w("static void rop3_handle_c%d_%s(pixman_image_t *dimg, pixman_image_t *simg, "
              "SpicePoint *src_pos, uint32_t rgb)" % (bits, name))
            w("{")
            w("    int width = pixman_image_get_width(dimg), height = pixman_image_get_height(dimg);")
            w("    uint8_t *dest_line = (uint8_t *)pixman_image_get_data(dimg);")
            w("    int dest_stride = pixman_image_get_stride(dimg);")
            w("    int src_stride = pixman_image_get_stride(simg);")
            w("    uint8_t *src_line = (uint8_t *)pixman_image_get_data(simg) + "
              "(ptrdiff_t)src_pos->y * src_stride + (ptrdiff_t)src_pos->x * %d;" % (bits // 8))
            w("    const %s p = (%s)rgb;" % (t, t))
            w("    (void)p;")
            w("    for (int y = 0; y < height; y++, dest_line += dest_stride, src_line += src_stride) {")
            w("        %s *restrict dp = (%s *)dest_line;" % (t, t))
            w("        const %s *restrict sp = (const %s *)src_line;" % (t, t))
            w("        (void)sp;")
            w("        for (int x = 0; x < width; x++) {")
            w("            const %s d = dp[x], s = sp[x];" % t)
            w("            (void)d; (void)s;")
            w("            dp[x] = (%s)%s;" % (t, expr))
            w("        }")
            w("    }")
            w("}")
            w("static void rop3_handle_p%d_%s(pixman_image_t *dimg, pixman_image_t *simg, "
              "SpicePoint *src_pos, pixman_image_t *pat, SpicePoint *pat_pos)" % (bits, name))
            w("{")
            w("    int width = pixman_image_get_width(dimg), height = pixman_image_get_height(dimg);")
            w("    uint8_t *dest_line = (uint8_t *)pixman_image_get_data(dimg);")
            w("    int dest_stride = pixman_image_get_stride(dimg);")
            w("    int src_stride = pixman_image_get_stride(simg);")
            w("    uint8_t *src_line = (uint8_t *)pixman_image_get_data(simg) + "
              "(ptrdiff_t)src_pos->y * src_stride + (ptrdiff_t)src_pos->x * %d;" % (bits // 8))
            w("    uint8_t *pat_base = (uint8_t *)pixman_image_get_data(pat);")
            w("    int pat_stride = pixman_image_get_stride(pat);")
            w("    int pat_width = pixman_image_get_width(pat), pat_height = pixman_image_get_height(pat);")
            w("    int pat_y = pat_pos->y;")
            w("    for (int y = 0; y < height; y++, dest_line += dest_stride, src_line += src_stride) {")
            w("        %s *restrict dp = (%s *)dest_line;" % (t, t))
            w("        const %s *restrict sp = (const %s *)src_line;" % (t, t))
            w("        const %s *pat_row = (const %s *)(pat_base + (ptrdiff_t)pat_y * pat_stride);" % (t, t))
            w("        /* Narrow patterns are repeated into a line on the stack, so the")
            w("         * inner loop runs long without a wrap. */")
            w("        %s line[ROP3_PATTERN_LINE];" % t)
            w("        const %s *restrict pp = pat_row;" % t)
            w("        int period = pat_width;")
            w("        if (pat_width <= ROP3_PATTERN_LINE / 4) {")
            w("            int reps = ROP3_PATTERN_LINE / pat_width;")
            w("            int fill = reps * pat_width, done = pat_width;")
            w("            memcpy(line, pat_row, sizeof(%s) * (size_t)pat_width);" % t)
            w("            while (done < fill) {")
            w("                int n = done < fill - done ? done : fill - done;")
            w("                memcpy(line + done, line, sizeof(%s) * (size_t)n);" % t)
            w("                done += n;")
            w("            }")
            w("            pp = line;")
            w("            period = fill;")
            w("        }")
            w("        (void)sp;")
            w("        for (int x = 0, pat_x = pat_pos->x; x < width; pat_x = 0) {")
            w("            int run = width - x < period - pat_x ? width - x : period - pat_x;")
            w("            for (int i = 0; i < run; i++) {")
            w("                const %s d = dp[x + i], s = sp[x + i], p = pp[pat_x + i];" % t)
            w("                (void)d; (void)s; (void)p;")
            w("                dp[x + i] = (%s)%s;" % (t, expr))
            w("            }")
            w("            x += run;")
            w("        }")
            w("        if (++pat_y == pat_height)")
            w("            pat_y = 0;")
            w("    }")
            w("}")
    for form, kind in (("color", "c"), ("pattern", "p")):
        for bits in (16, 32):
            w("static const rop3_%s_handler_t rop3_with_%s_handlers_%d[256] = {" % (form, form, bits))
            for code in range(256):
                w("    rop3_handle_%s%d_%s, /* 0x%02X */" % (kind, bits, seen[code], code))
            w("};")
    w("static const char *const rop3_names[256] = {")
    for code in range(256):
        w('    "%s",' % seen[code])
    w("};")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
