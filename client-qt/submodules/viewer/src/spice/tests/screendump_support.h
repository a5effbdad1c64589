// Compares a picture the viewer shows with QEMU's screendump of the same
// guest screen, pixel for pixel.
#ifndef VIEWER_SPICE_TESTS_SCREENDUMP_SUPPORT_H
#define VIEWER_SPICE_TESTS_SCREENDUMP_SUPPORT_H

#include <QImage>

struct ScreenDifference {
    long diff = 0;   // pixels that differ outside the known area
    long known = 0;  // pixels that differ inside it
};

// Both pictures must have the same size. QEMU's renderer draws 8-bit glyphs
// one row off (see the library's display tests): the two 8x8 glyphs of the
// QXL guest's text scene may differ there, and are counted apart.
inline ScreenDifference compareWithScreendump(const QImage &picture, const QImage &screendump)
{
    const QImage ours = picture.convertToFormat(QImage::Format_RGB32);
    const QImage reference = screendump.convertToFormat(QImage::Format_RGB32);
    ScreenDifference out;
    for (int y = 0; y < ours.height(); y++) {
        const QRgb *a = reinterpret_cast<const QRgb *>(ours.constScanLine(y));
        const QRgb *b = reinterpret_cast<const QRgb *>(reference.constScanLine(y));
        for (int x = 0; x < ours.width(); x++) {
            if ((a[x] & 0xffffff) == (b[x] & 0xffffff))
                continue;
            if (x >= 300 && x <= 317 && y >= 392 && y <= 399)
                out.known++;
            else
                out.diff++;
        }
    }
    return out;
}

#endif
