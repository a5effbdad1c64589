#include "windows/monitorareawidget.h"

#include "hidpi-helper.h"
#include "windows/screenshotsaver.h"

#include <liblog/log.hpp>
#include <platform/keycodes.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QTimerEvent>
#include <QWheelEvent>

#include <cstdlib>

GuestKey guestKeyOf(quint32 nativeScanCode, quint32 nativeVirtualKey)
{
    GuestKey key;
    // Under X11 the native scan code is the X keycode and the virtual key the
    // keysym; Pause and Num Lock keep their Windows virtual-key codes.
    key.scanCode = kstv_x11_keycode_to_scancode(nativeScanCode);
    if (nativeVirtualKey == 0xff13)
        key.virtualKey = 19;
    else if (nativeVirtualKey == 0xff7f)
        key.virtualKey = 144;
    return key;
}

QSet<quint32> &MonitorAreaWidget::pressedKeys()
{
    static QSet<quint32> keys;
    return keys;
}

MonitorAreaWidget::MonitorAreaWidget(const QImage &image, QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , m_image(image)
{
    hide();
    setMouseTracking(true);
    setContentsMargins(0, 0, 0, 0);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
}

MonitorAreaWidget::~MonitorAreaWidget()
{
    if (m_sizeTimer != 0)
        killTimer(m_sizeTimer);
}

QImage MonitorAreaWidget::snapshot() const
{
    const PixelReadLock pixels(m_pixelGuard);
    return pixels.readable() ? m_image.copy() : QImage();
}

void MonitorAreaWidget::getScreenshot(const QString &hostName)
{
    // Copied at once: the dialog that follows holds no lock.
    ScreenshotSaver::save(hostName, snapshot(), this);
}

void MonitorAreaWidget::invalidate(int x, int y, int w, int h)
{
    m_invalidations++;
    if (m_mark == 0) {
        KSTV_LOG(LOG_DEBUG, "invalidate widget skipped as display isn't marked\n");
        return;
    }
    const QRect changed = QRect(QPoint(x, y), QPoint(x + w - 1, y + h - 1)).translated(-m_imageOffset);
    const QRect shown = changed.intersected(m_monitorArea);
    if (shown.isEmpty())
        return;
    repaint(fromAdaptorPixels(m_adaptor.toWidgetRect(shown.translated(-m_monitorArea.topLeft()))));
}

QRect MonitorAreaWidget::fromAdaptorPixels(const QRect &rect) const
{
    if (m_adaptorRatio == 1.0)
        return rect;
    const QRectF r(rect);
    return QRectF(r.topLeft() / m_adaptorRatio, r.size() / m_adaptorRatio).toAlignedRect();
}

void MonitorAreaWidget::displayPrimaryDestroyHl()
{
    m_adaptor.reset();
    m_mark = 0;
    repaint();
}

void MonitorAreaWidget::setMark(int mark)
{
    m_mark = mark;
    if (mark != 0)
        show();
}

void MonitorAreaWidget::setMonitorArea(const QRect &area)
{
    if (area.left() == m_monitorArea.left() && area.top() == m_monitorArea.top() &&
        area.right() == m_monitorArea.right() && area.bottom() == m_monitorArea.bottom())
        return;
    m_monitorArea = area;
    repaint();
}

void MonitorAreaWidget::setCursorImage(const QImage &image, int hotX, int hotY)
{
    QPixmap pixmap = QPixmap::fromImage(image);
    QSize hot(hotX, hotY);
    if (QScreen *s = screen()) {
        pixmap.setDevicePixelRatio(s->devicePixelRatio());
        hot = HiDpi::mapSizeToDPR(QSize(hotX + 1, hotY + 1), s) - QSize(1, 1);
    }
    KSTV_LOG(LOG_DEBUG, "cursor set (%d,%d) (%d,%d) -> (%d,%d) (%d, %d)\n", hotX, hotY, image.width(), image.height(),
             hot.width(), hot.height(), pixmap.width(), pixmap.height());
    setCursor(QCursor(pixmap, hot.width(), hot.height()));
}

bool MonitorAreaWidget::event(QEvent *e)
{
    if (e == nullptr)
        return false;
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(e);
        const GuestKey guest = guestKeyOf(key->nativeScanCode(), key->nativeVirtualKey());
        // A release whose press went elsewhere (the Return that chose a menu
        // entry, the F11 of a shortcut) is no key of the guest's: dropped. A
        // key pressed in one monitor window may be released in another.
        if (e->type() == QEvent::KeyPress) {
            pressedKeys().insert(key->nativeScanCode());
            Q_EMIT keyPressed(guest.scanCode, guest.virtualKey);
        } else if (pressedKeys().remove(key->nativeScanCode())) {
            Q_EMIT keyReleased(guest.scanCode, guest.virtualKey);
        }
        // Handled here, so that Tab and the other focus keys reach the guest.
        return true;
    }
    // Keys still held when the viewer loses the keyboard are released in the
    // guest by the session; their releases, should they come, come too late.
    if (e->type() == QEvent::WindowDeactivate && QApplication::activeWindow() == nullptr)
        pressedKeys().clear();
    return QWidget::event(e);
}

void MonitorAreaWidget::timerEvent(QTimerEvent *e)
{
    if (e->timerId() != m_sizeTimer || m_sizeTimer == 0) {
        QObject::timerEvent(e);
        return;
    }
    killTimer(m_sizeTimer);
    m_sizeTimer = 0;
    if (m_reportSettled) {
        m_reportSettled = false;
        m_sizeToSend = size();
    }
    const QRect physical = HiDpi::mapGeometryFromDPR(QRect(QPoint(0, 0), m_sizeToSend), screen());
    const int w = physical.width(), h = physical.height();
    Q_EMIT sizeUpdated(w - (w % 2), h);
}

void MonitorAreaWidget::actualizeSizeToSend(const QSize &size)
{
    m_sizeToSend = size;
    // The size it settles at is still reported (the program's own size among them).
    if (m_reportSettled)
        return;
    if (m_sizeTimer != 0) {
        killTimer(m_sizeTimer);
        m_sizeTimer = 0;
    }
}

void MonitorAreaWidget::forgetSizeToSend()
{
    if (m_sizeTimer != 0) {
        killTimer(m_sizeTimer);
        m_sizeTimer = 0;
    }
    m_reportSettled = false;
    m_sizeToSend = size();
}

void MonitorAreaWidget::reportSettledSize()
{
    if (m_sizeTimer != 0)
        killTimer(m_sizeTimer);
    m_reportSettled = true;
    m_sizeTimer = startTimer(500, Qt::CoarseTimer);
}

void MonitorAreaWidget::mousePressEvent(QMouseEvent *e)
{
    Q_EMIT mousePressed(e->button(), e->buttons());
    e->accept();
}

void MonitorAreaWidget::mouseReleaseEvent(QMouseEvent *e)
{
    Q_EMIT mouseReleased(e->button(), e->buttons());
    e->accept();
}

void MonitorAreaWidget::mouseDoubleClickEvent(QMouseEvent *e)
{
    Q_EMIT mouseDoubleClicked();
    e->accept();
}

void MonitorAreaWidget::mouseMoveEvent(QMouseEvent *e)
{
    // In the pixels the picture was painted in: at a ratio of 2 every device pixel is a guest pixel
    // of its own, not one of a pair.
    const QPoint local = (e->localPos() * m_adaptorRatio).toPoint();
    const QPoint guest = m_adaptor.toAgent(local);
    KSTV_LOG(LOG_DEBUG, "inputsPosition (%d,%d)->(%d,%d)\n", local.x(), local.y(), guest.x(), guest.y());
    Q_EMIT mouseMoved(guest + m_mouseOffset, e->buttons());
}

void MonitorAreaWidget::wheelEvent(QWheelEvent *e)
{
    const int dx = e->angleDelta().x(), dy = e->angleDelta().y();
    const Qt::MouseButtons state = e->buttons();
    if (std::abs(dy) == 120) {
        Q_EMIT mouseWheelScrolled(dy, true, state);
        if (dx != 0)
            Q_EMIT mouseWheelScrolled(dx, false, state);
        return;
    }
    if (std::abs(dx) == 120) {
        if (dy != 0)
            Q_EMIT mouseWheelScrolled(dy, true, state);
        Q_EMIT mouseWheelScrolled(dx, false, state);
        return;
    }
    // Fine-grained wheels and touch pads: one step for every 300 collected.
    auto drain = [&](int delta, int &rest, bool vertical) {
        if (delta == 0)
            return;
        rest += delta;
        while (std::abs(rest) >= 300) {
            Q_EMIT mouseWheelScrolled(rest > 0 ? 150 : -150, vertical, state);
            rest += rest > 0 ? -300 : 300;
        }
    };
    drain(dy, m_wheelRestY, true);
    drain(dx, m_wheelRestX, false);
    e->accept();
}

void MonitorAreaWidget::paintEvent(QPaintEvent *e)
{
    e->accept();
    m_paints++;
    QPainter painter(this);
    if (m_mark == 0) {
        painter.setPen(Qt::black);
        painter.setBrush(Qt::black);
        painter.fillRect(QRect(0, 0, width(), height()), Qt::black);
        KSTV_LOG(LOG_DEBUG, "paintEvent flushed invalidated img (%d, %d, %d, %d)\n", 0, 0, width(), height());
        return;
    }
    // The image's pixels may be the SPICE library's surface: read under its
    // lock, and only while it exists (a new one is on its way otherwise).
    const PixelReadLock pixels(m_pixelGuard);
    if (!pixels.readable()) {
        painter.fillRect(QRect(0, 0, width(), height()), Qt::black);
        return;
    }
    // The picture is fitted to the widget in the device pixels of its screen, which the painter
    // fills: a target worked out in device-independent pixels would hold a quarter of the guest's
    // pixels at a ratio of 2, each shown doubled.
    const qreal ratio = devicePixelRatioF();
    m_adaptorRatio = ratio;
    const QSize areaSize = m_monitorArea.size();
    // What the screen shows of the widget: at a ratio such as 1.5 Qt's size times the ratio can be a
    // pixel more, which the screen would cut off (the picture's last column, a grey first one).
    const QSize device = HiDpi::deviceSize(this);
    painter.setTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
    m_adaptor.setScaled(areaSize, device, false);
    KSTV_LOG(LOG_DEBUG, "paintEvent setScaled %dx%d %dx%d\n", m_image.width(), m_image.height(), device.width(),
             device.height());
    if (!m_adaptor.isScaled()) {
        const QRectF logical(e->rect());
        const QRect exposed =
            QRectF(logical.topLeft() * ratio, logical.size() * ratio).toAlignedRect() & QRect(QPoint(0, 0), device);
        const QRect source = exposed.translated(m_monitorArea.topLeft() + m_imageOffset);
        // Drawn straight from the image: the painter reads only the exposed
        // rectangle, without a copy.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(exposed.topLeft(), m_image, source);
        KSTV_LOG(LOG_DEBUG, "paintEvent img %dx%d -> (%d, %d, %d, %d)\n", m_image.width(), m_image.height(), exposed.x(),
                 exposed.y(), exposed.width(), exposed.height());
        return;
    }
    if (m_adaptor.needsBackground()) {
        const QColor grey(204, 204, 204);
        painter.setPen(grey);
        painter.setBrush(grey);
        painter.fillRect(QRect(QPoint(0, 0), device), grey);
        KSTV_LOG(LOG_DEBUG, "paint background (%d,%d,%d,%d)\n", 0, 0, device.width(), device.height());
    }
    const QSize target = m_adaptor.scale(areaSize);
    const QPoint padding = m_adaptor.padding();
    const QRect source = m_monitorArea.translated(m_imageOffset);
    if (target == areaSize) {
        // One guest pixel on one screen pixel, in the middle of the bars.
        painter.drawImage(padding, m_image, source);
    } else {
        // The monitor's part of the image, read in place (no copy of it): only the picture
        // scaled for the screen is made. What of the monitor lies off the image is black.
        const QRect inside = source & m_image.rect();
        if (inside != source)
            painter.fillRect(QRect(padding, target), Qt::black);
        if (inside.isEmpty())
            return;
        const qreal sx = qreal(target.width()) / source.width();
        const qreal sy = qreal(target.height()) / source.height();
        const QRectF place(padding.x() + (inside.left() - source.left()) * sx,
                           padding.y() + (inside.top() - source.top()) * sy, inside.width() * sx, inside.height() * sy);
        QImage part(m_image.constBits() + qsizetype(inside.top()) * m_image.bytesPerLine() +
                        qsizetype(inside.left()) * (m_image.depth() / 8),
                    inside.width(), inside.height(), m_image.bytesPerLine(), m_image.format());
        // Within 8 pixels of the screen's size the picture is shown about as it is.
        if (std::abs(areaSize.width() - device.width()) > 8 || std::abs(areaSize.height() - device.height()) > 8)
            part = part.scaled(place.size().toSize(), Qt::KeepAspectRatio, m_transformationMode);
        painter.drawImage(place, part, QRectF(part.rect()));
    }
    KSTV_LOG(LOG_DEBUG, "paintEvent scaled img %dx%d (%d,%d,%d,%d)->(%d,%d,%d,%d)\n", m_image.width(), m_image.height(),
             source.x(), source.y(), source.width(), source.height(), padding.x(), padding.y(), target.width(),
             target.height());
}

void MonitorAreaWidget::resizeEvent(QResizeEvent *e)
{
    KSTV_LOG(LOG_DEBUG, "MonitorAreaWidget::resizeEvent %dx%d -> %dx%d\n", e->oldSize().width(), e->oldSize().height(),
             e->size().width(), e->size().height());
    if (m_mark != 0 && e->size() != m_sizeToSend) {
        m_sizeToSend = e->size();
        if (m_sizeTimer != 0)
            killTimer(m_sizeTimer);
        m_sizeTimer = startTimer(500, Qt::CoarseTimer);
    }
    e->accept();
    QWidget::resizeEvent(e);
}

void MonitorAreaWidget::dragEnterEvent(QDragEnterEvent *e)
{
    e->acceptProposedAction();
}

void MonitorAreaWidget::dropEvent(QDropEvent *e)
{
    const QMimeData *data = e->mimeData();
    if (data != nullptr && data->hasText())
        Q_EMIT textDropped(data->text());
    if (data != nullptr && data->hasUrls())
        Q_EMIT urlListDropped(data->urls());
    e->acceptProposedAction();
}
