#include "window-area-widget.h"

#include <liblog/log.h>

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

#include <cstdlib>

namespace {

constexpr uint kWsThickFrame = 0x00040000;
constexpr uint kWsSysMenu = 0x00080000;
constexpr uint kWsCaption = 0x00C00000;
constexpr uint kWsBorder = 0x00800000;

struct TitleHeight
{
    int scale;
    int maximized;
    int normal;
};
const TitleHeight withSysMenuTitleHeights[] = {{100, 23, 30}, {125, 29, 37}, {150, 34, 44},
                                               {175, 40, 51}, {200, 45, 57}, {225, 51, 64}};
const TitleHeight withoutSysMenuTitleHeights[] = {{100, 23, 25}, {125, 29, 31}, {150, 34, 36},
                                                  {175, 40, 42}, {200, 45, 47}, {225, 51, 53}};

bool isListedScale(int s)
{
    return s == 100 || s == 125 || s == 150 || s == 175 || s == 200 || s == 225;
}

// The part of the standard margin a primary screen of scale @p primary already covers.
int primaryMarginPart(int primary)
{
    switch (primary) {
    case 100: return 7;
    case 125: return 9;
    case 150: return 11;
    case 175: return 12;
    case 200: return 13;
    default: return -1;
    }
}

} // namespace

WindowAreaWidget::WindowAreaWidget(int id, const QImage &image, QWidget *parent, Qt::WindowFlags flags)
    : MonitorAreaWidget(image, parent, flags), windowId(id)
{
}

int WindowAreaWidget::getStandartResizeMarginSize(int s)
{
    switch (s) {
    case 100: return 7;
    case 125: return 8;
    case 150: return 10;
    case 175: return 11;
    case 200: return 12;
    case 225: return 12;
    default: return -1;
    }
}

int WindowAreaWidget::scaleToResizeMarginSize(int s)
{
    return getStandartResizeMarginSize(s);
}

int WindowAreaWidget::screenScale(const QScreen *screen)
{
    return screen ? int(screen->devicePixelRatio() * 100) : 100;
}

void WindowAreaWidget::setCurrentResizeMargins(const QMargins &m)
{
    if (m == currentResizeMargins)
        return;
    currentResizeMargins = m;
    repaint();
}

void WindowAreaWidget::setScaleToScreenScale(const QScreen *screen)
{
    if (screen)
        scale = screenScale(screen);
}

QMargins WindowAreaWidget::getResizeMargins(int s) const
{
    if (windowStyle & kWsThickFrame) {
        auto it = resizeMarginsByScale.constFind(s);
        if (it != resizeMarginsByScale.constEnd())
            return it.value();
        return resizeMarginsValueType == ResizeMarginsValueType::Standard ? QMargins(7, 0, 7, 7) : QMargins();
    }
    if (!isListedScale(s))
        return QMargins();
    const int size = getStandartResizeMarginSize(s);
    if (resizeMarginsValueType == ResizeMarginsValueType::Standard)
        return QMargins(size, 0, size, size);
    const int primary = screenScale(QGuiApplication::primaryScreen());
    const int part = primaryMarginPart(primary);
    if (primary >= s || part < 0)
        return QMargins();
    const int m = size - part;
    return QMargins(m, 0, m, m);
}

QMargins WindowAreaWidget::getResizeMargins(const QScreen *screen) const
{
    return screen ? getResizeMargins(screenScale(screen)) : QMargins();
}

void WindowAreaWidget::setResizeMargins(const QScreen *screen, const QMargins &m)
{
    if (screen)
        resizeMarginsByScale.insert(screenScale(screen), m);
}

QMargins WindowAreaWidget::updateResizeMargins(const QScreen *screen, const QMargins &m)
{
    if (!screen)
        return QMargins();
    const int s = screenScale(screen);
    const QMargins base = getResizeMargins(s);
    const QMargins result(m.left() < 0 ? base.left() : m.left(), m.top() < 0 ? base.top() : m.top(),
                          m.right() < 0 ? base.right() : m.right(), m.bottom() < 0 ? base.bottom() : m.bottom());
    resizeMarginsByScale.insert(s, result);
    return result;
}

int WindowAreaWidget::getTitleBarHeight() const
{
    if ((windowStyle & kWsCaption) != kWsCaption)
        return 0;
    const bool sysMenu = (windowStyle & kWsSysMenu) != 0;
    for (const TitleHeight &row : sysMenu ? withSysMenuTitleHeights : withoutSysMenuTitleHeights)
        if (row.scale == scale)
            return showState == 3 ? row.maximized : row.normal;
    return 0;
}

QRect WindowAreaWidget::getDplClientArea() const
{
    QRect r = dplGeometry;
    const int s = getStandartResizeMarginSize(scale);
    if (windowStyle & kWsBorder) {
        r.adjust(1, 1, -1, -1);
        if (!(windowStyle & kWsThickFrame))
            r.adjust(s, 0, -s, -s);
    } else {
        if (windowStyle & kWsThickFrame)
            return r;
        r.adjust(s, 0, -s, -s);
    }
    if ((windowStyle & kWsCaption) == kWsCaption)
        r.setTop(r.top() + getTitleBarHeight());
    return r;
}

void WindowAreaWidget::setLplGeometry(const QRect &r)
{
    lplGeometry = r;
    setGeometry(r);
    if (size() != r.size())
        resize(r.size());
    if (pos() != r.topLeft())
        move(r.topLeft());
}

void WindowAreaWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = getMonitorArea();
    // Painted in the device pixels of the screen, which the painter fills: a mapping worked out
    // in device-independent pixels would hold a quarter of the server's pixels at a ratio of 2,
    // each shown doubled. A window lies on whole device-independent pixels, so its device size
    // may miss the server's by less than one of them: the server's pixels are then shown one for
    // one from the window's top-left corner, not stretched by a pixel.
    const qreal ratio = devicePixelRatioF();
    const QSize device(qRound(width() * ratio), qRound(height() * ratio));
    const QRect all(QPoint(0, 0), device);
    const bool oneForOne =
        std::abs(area.width() - device.width()) < ratio && std::abs(area.height() - device.height()) < ratio;
    painter.setTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
    ScaleAdaptor &adaptor = scaleAdaptor(ratio);
    adaptor.setScaled(area.size(), oneForOne ? area.size() : device, false);
    KSTV_LOG(LOG_DEBUG, "%spaintEvent setScaled %dx%d %dx%d\n", "[rail] ", area.width(), area.height(),
             device.width(), device.height());
    const QColor clear(0, 0, 0, 1); // nearly transparent: the window still takes the mouse there
    if (!adaptor.isScaled()) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        const QRectF logical(event->rect());
        const QRect exposed = QRectF(logical.topLeft() * ratio, logical.size() * ratio).toAlignedRect() & all;
        painter.fillRect(exposed, clear);
        if (exposed.isEmpty())
            return;
        // Only what lies inside the session image is drawn, straight from it: a window that
        // reaches beyond it costs no copy of its empty part.
        const QRect source = exposed.translated(area.topLeft()).translated(getImageOffset());
        const QRect inside = source & getImage().rect();
        if (!inside.isEmpty())
            painter.drawImage(inside.topLeft() - source.topLeft() + exposed.topLeft(), getImage(), inside);
        KSTV_LOG(LOG_DEBUG, "%swindow %d paintEvent img %dx%d -> (%d, %d, %d, %d)\n", "[rail] ", windowId,
                 getImage().width(), getImage().height(), exposed.left(), exposed.top(), exposed.width(),
                 exposed.height());
        return;
    }
    if (adaptor.needsBackground()) {
        painter.setPen(QColor(204, 204, 204));
        painter.setBrush(QColor(204, 204, 204));
        painter.drawRect(all);
        KSTV_LOG(LOG_DEBUG, "%spaint background (%d,%d,%d,%d)\n", "[rail] ", 0, 0, device.width(), device.height());
    }
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(all, clear);
    const QSize targetSize = adaptor.scale(area.size());
    const QRect target(adaptor.padding(), targetSize);
    const QRect source = area.translated(getImageOffset());
    const QRect inside = source & getImage().rect();
    if (inside.isEmpty())
        return;
    QImage part = getImage().copy(inside);
    // The part inside the image takes its share of the target.
    QRectF into(target);
    if (inside != source) {
        const qreal sx = qreal(target.width()) / source.width(), sy = qreal(target.height()) / source.height();
        into = QRectF(target.left() + (inside.left() - source.left()) * sx,
                      target.top() + (inside.top() - source.top()) * sy, inside.width() * sx, inside.height() * sy);
    }
    // Within 8 pixels of the window's size the picture is shown about as it is.
    if (std::abs(area.width() - device.width()) > 8 || std::abs(area.height() - device.height()) > 8)
        part = part.scaled(inside == source ? targetSize : into.size().toSize(), Qt::KeepAspectRatio,
                           getTransformationMode());
    painter.drawImage(into, part, QRectF(part.rect()));
    KSTV_LOG(LOG_DEBUG, "%swindow %d paintEvent scaled img %dx%d (%d,%d,%d,%d)->(%d,%d,%d,%d)\n", "[rail] ",
             windowId, part.width(), part.height(), 0, 0, part.width(), part.height(), target.left(), target.top(),
             target.width(), target.height());
}
