#pragma once

// The local top-level window of one remote application window (RemoteApp).
// The remote application draws its own frame and caption into the session
// image; this frameless, translucent widget shows the window's rectangle of
// that image with the resize margins around it, in the device pixels of its
// screen (one server pixel on one screen pixel where the sizes allow; mouse
// positions map back the same way), and keeps what the window
// manager needs: style, show state, geometry in device and logical pixels,
// the scale of its screen and the resize margins learned per scale.

#include "windows/monitorareawidget.h"

#include <QHash>
#include <QMargins>

class QScreen;

class WindowAreaWidget : public MonitorAreaWidget
{
    Q_OBJECT
public:
    enum class ResizeMarginsValueType { Standard = 0, PrimaryRelative = 1 };

    /** @p image is the session image, owned by the engine's side and only read here. */
    WindowAreaWidget(int windowId, const QImage &image, QWidget *parent = nullptr,
                     Qt::WindowFlags flags = Qt::WindowFlags());

    int getWindowId() const { return windowId; }
    QMargins getCurrentResizeMargins() const { return currentResizeMargins; }
    /** Stores @p margins and repaints at once when any side changed. */
    void setCurrentResizeMargins(const QMargins &margins);
    void setDplGeometry(const QRect &r) { dplGeometry = r; }
    QRect getDplGeometry() const { return dplGeometry; }
    void setWindowStyle(uint style) { windowStyle = style; }
    uint getWindowStyle() const { return windowStyle; }
    void setShowState(uint state) { showState = state; }
    uint getShowState() const { return showState; }
    void setResizeMarginsValueType(ResizeMarginsValueType type) { resizeMarginsValueType = type; }
    ResizeMarginsValueType getResizeMarginsValueType() const { return resizeMarginsValueType; }
    void setScale(int s) { scale = s; }
    int getScale() const { return scale; }
    void setScaleToScreenScale(const QScreen *screen);
    QRect getLplGeometry() const { return lplGeometry; }
    void setLplGeometry(const QRect &r);
    void setReady(bool ready) { isReady = ready; }
    bool ready() const { return isReady; }

    /** Margins for a screen of @p scale percent: learned ones, else the defaults. */
    QMargins getResizeMargins(int scale) const;
    QMargins getResizeMargins(const QScreen *screen) const;
    void setResizeMargins(const QScreen *screen, const QMargins &margins);
    /** Learns the server's margins for @p screen's scale; sides it did not send (negative) take the defaults. */
    QMargins updateResizeMargins(const QScreen *screen, const QMargins &margins);
    int getTitleBarHeight() const;
    QRect getDplClientArea() const;

    /** Width of the standard resize margin at @p scale percent; −1 for scales without one. */
    static int getStandartResizeMarginSize(int scale);
    static int scaleToResizeMarginSize(int scale);
    /** A screen's scale in percent: its device pixel ratio × 100, truncated. */
    static int screenScale(const QScreen *screen);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int windowId;
    QHash<int, QMargins> resizeMarginsByScale;
    QMargins currentResizeMargins;
    QRect dplGeometry;
    QRect lplGeometry;
    uint windowStyle = 0;
    uint showState = 0;
    ResizeMarginsValueType resizeMarginsValueType = ResizeMarginsValueType::Standard;
    int scale = 100;
    bool isReady = false;
};
