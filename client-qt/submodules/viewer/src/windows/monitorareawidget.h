// The widget of one guest monitor: paints its part of the display image,
// scaled to fit in the device pixels of its screen (one guest pixel on one
// screen pixel where the sizes allow), shows the guest's cursor, and turns
// mouse, wheel, keys and drops into signals in guest terms. A resize asks the
// guest for the new size once it has settled for 500 ms.
#ifndef KSTV_VIEWER_MONITORAREAWIDGET_H
#define KSTV_VIEWER_MONITORAREAWIDGET_H

#include "windows/scaleadaptor.h"

#include "pixelguard.h"

#include <QImage>
#include <QList>
#include <QSet>
#include <QUrl>
#include <QWidget>

class MonitorAreaWidget : public QWidget
{
    Q_OBJECT
public:
    /** @p image is the whole display image, owned by the display model and only read here. */
    explicit MonitorAreaWidget(const QImage &image, QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MonitorAreaWidget() override;

    /** The guard of the image's pixels when another thread draws into them (see PixelGuard);
     *  the widget reads them only under it. */
    void setPixelGuard(const PixelGuardPtr &guard) { m_pixelGuard = guard; }

    void invalidate(int x, int y, int w, int h);
    void displayPrimaryDestroyHl();
    void setMark(int mark);
    int mark() const { return m_mark; }
    void setMonitorArea(const QRect &area);
    QRect getMonitorArea() const { return m_monitorArea; }
    void setImageOffset(QPoint offset) { m_imageOffset = offset; }
    QPoint getImageOffset() const { return m_imageOffset; }
    void setMouseOffset(QPoint offset) { m_mouseOffset = offset; }
    void setTransformationMode(Qt::TransformationMode mode) { m_transformationMode = mode; }
    Qt::TransformationMode getTransformationMode() const { return m_transformationMode; }
    const QImage &getImage() const { return m_image; }
    /** The program gives the widget @p size: that size, and any size the widget went through
     *  before it that waits to be reported, is not reported (unless reportSettledSize() asked for
     *  the size it settles at). */
    void actualizeSizeToSend(const QSize &size);
    /** A size waiting to be reported is not reported: the widget's size now counts as told. */
    void forgetSizeToSend();
    /** The size the widget has once it settled is reported, as after a resize, even when it is
     *  the size reported last (the remote side may have taken another one meanwhile). */
    void reportSettledSize();
    void setCursorImage(const QImage &image, int hotX, int hotY);
    /** A copy of the whole display image as it is now; null while it has no pixels. */
    QImage snapshot() const;
    /** Saves the whole display image where the user chooses (this widget parents the dialog). */
    void getScreenshot(const QString &hostName);
    /** Paint events handled so far (the frame counter of the benchmarks). */
    quint64 paintCount() const { return m_paints; }
    /** Changed areas the session has reported so far (the frames it delivered). */
    quint64 invalidateCount() const { return m_invalidations; }

Q_SIGNALS:
    void sizeUpdated(int w, int h);
    void mouseMoved(QPoint pos, Qt::MouseButtons state);
    void mousePressed(Qt::MouseButton button, Qt::MouseButtons state);
    void mouseReleased(Qt::MouseButton button, Qt::MouseButtons state);
    void mouseDoubleClicked();
    void mouseWheelScrolled(int angle, bool vertical, Qt::MouseButtons state);
    void keyPressed(uint nativeScanCode, uint nativeVirtualKey);
    void keyReleased(uint nativeScanCode, uint nativeVirtualKey);
    void textDropped(QString text);
    void urlListDropped(QList<QUrl> urlList);

protected:
    /** The mapping between the monitor area and the widget, for subclasses that paint by themselves,
     *  in pixels of which @p ratio make one of the widget's own (device-independent) pixels: the
     *  screen's device pixel ratio for a subclass that paints in device pixels, 1 for one that paints
     *  in the widget's pixels. Repaints and mouse positions then go through it in those pixels. */
    ScaleAdaptor &scaleAdaptor(qreal ratio)
    {
        m_adaptorRatio = ratio;
        return m_adaptor;
    }
    bool event(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void enterEvent(QEvent *) override {}
    void leaveEvent(QEvent *) override {}
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    /** Native scan codes pressed in a monitor window and not yet released (GUI thread). */
    static QSet<quint32> &pressedKeys();

    /** Widget rectangle in the adaptor's pixels to the widget's own. */
    QRect fromAdaptorPixels(const QRect &rect) const;

    ScaleAdaptor m_adaptor;
    /** Device pixels per pixel of the adaptor's mapping: the screen's ratio when this widget paints. */
    qreal m_adaptorRatio = 1.0;
    int m_mark = 0;
    Qt::TransformationMode m_transformationMode = Qt::SmoothTransformation;
    const QImage &m_image;
    PixelGuardPtr m_pixelGuard;
    QRect m_monitorArea;
    QSize m_sizeToSend{-1, -1};
    int m_sizeTimer = 0;
    bool m_reportSettled = false;  // the timer reports the size the widget has when it fires
    QPoint m_imageOffset;
    QPoint m_mouseOffset;
    int m_wheelRestX = 0;
    int m_wheelRestY = 0;
    quint64 m_paints = 0;
    quint64 m_invalidations = 0;
};

/** The guest's key codes of a host key event: set 1 scan code (0x100 for
 *  extended keys) and the Windows virtual-key code where one matters. */
struct GuestKey
{
    uint scanCode = 0;
    uint virtualKey = 0;
};
GuestKey guestKeyOf(quint32 nativeScanCode, quint32 nativeVirtualKey);

#endif
