// Compares a picture the viewer shows with QEMU's screendump of the same
// guest screen: pixel for pixel at scale 1, and within a tolerance once the
// viewer has scaled it (full screen), scaled back to the guest's size.
#ifndef VIEWER_SPICE_TESTS_SCREENDUMP_SUPPORT_H
#define VIEWER_SPICE_TESTS_SCREENDUMP_SUPPORT_H

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <cstdlib>

struct ScreenDifference {
    long diff = 0;   // pixels that differ outside the known area
    long known = 0;  // pixels that differ inside it
};

// QEMU's renderer draws 8-bit glyphs one row off (see the library's display
// tests): the two 8x8 glyphs of the QXL guest's text scene may differ there.
inline QRect knownDifferenceArea()
{
    return QRect(QPoint(300, 392), QPoint(317, 399));
}

// Both pictures must have the same size. Pixels that differ inside
// knownDifferenceArea() are counted apart.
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
            if (knownDifferenceArea().contains(x, y))
                out.known++;
            else
                out.diff++;
        }
    }
    return out;
}

// Paints @p area black in both pictures: something drawn over the guest's
// picture (the floating toolbar) is left out of the comparison.
inline void leaveOut(QImage &picture, QImage &screendump, const QRect &area)
{
    for (QImage *image : {&picture, &screendump}) {
        QPainter painter(image);
        painter.fillRect(area, Qt::black);
    }
}

struct ScaledDifference {
    double meanAbs[3] = {};  // mean absolute difference of red, green and blue (0-255)
    double farShare = 1;     // share of the pixels compared where a channel differs by more than the threshold
    long compared = 0;       // pixels compared
    QSize size;              // the picture scaled back (the screendump's size when it could be)
};

// The guest's picture the viewer painted scaled into @p target of @p shown
// (a window's picture) is scaled back to the size of @p screendump and
// compared with it. @p leftOut (in @p shown's pixels, the floating toolbar)
// and knownDifferenceArea() are left out, with a pixel more all round for the
// scaling's blur at their edges.
inline ScaledDifference compareScaledBack(const QImage &shown, const QRect &target, const QRect &leftOut,
                                          const QImage &screendump, int threshold)
{
    ScaledDifference out;
    const QImage reference = screendump.convertToFormat(QImage::Format_RGB32);
    if (target.isEmpty() || !shown.rect().contains(target) || reference.isNull())
        return out;
    const QImage back = shown.copy(target)
                            .scaled(reference.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
    out.size = back.size();
    if (back.size() != reference.size())
        return out;
    const double sx = double(reference.width()) / target.width();
    const double sy = double(reference.height()) / target.height();
    const QRect excluded = leftOut.isEmpty()
        ? QRect()
        : QRect(QPoint(int(std::floor((leftOut.left() - target.left()) * sx)) - 1,
                       int(std::floor((leftOut.top() - target.top()) * sy)) - 1),
                QPoint(int(std::ceil((leftOut.right() + 1 - target.left()) * sx)),
                       int(std::ceil((leftOut.bottom() + 1 - target.top()) * sy))));
    const QRect known = knownDifferenceArea().adjusted(-1, -1, 1, 1);
    double sum[3] = {};
    long far = 0;
    for (int y = 0; y < back.height(); y++) {
        const QRgb *a = reinterpret_cast<const QRgb *>(back.constScanLine(y));
        const QRgb *b = reinterpret_cast<const QRgb *>(reference.constScanLine(y));
        for (int x = 0; x < back.width(); x++) {
            if (excluded.contains(x, y) || known.contains(x, y))
                continue;
            const int d[3] = {std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                              std::abs(qBlue(a[x]) - qBlue(b[x]))};
            for (int c = 0; c < 3; c++)
                sum[c] += d[c];
            if (std::max({d[0], d[1], d[2]}) > threshold)
                far++;
            out.compared++;
        }
    }
    if (out.compared == 0)
        return out;
    for (int c = 0; c < 3; c++)
        out.meanAbs[c] = sum[c] / double(out.compared);
    out.farShare = double(far) / double(out.compared);
    return out;
}

#endif
