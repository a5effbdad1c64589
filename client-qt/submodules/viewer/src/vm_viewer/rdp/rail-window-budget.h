#pragma once

// The memory the RemoteApp windows' buffers may take together. Every shown
// local window keeps a buffer of its size, so a server that orders many large
// windows would otherwise cost gigabytes. The windows share a fixed amount of
// memory: a window that fits is shown, one that does not is held back (its
// record kept) and shown as soon as another window goes or shrinks. A part of
// the memory is kept for small windows (dialogs, menus), so that a program's
// question is shown even when its large windows have taken all the rest; a
// shown window that grows past what is left keeps a bounded part of its new
// size, never less than it had.
//
// Sizes are counted in device pixels of the window with its resize margins,
// as the manager gives them.

#include <QHash>
#include <QList>
#include <QRect>
#include <QtGlobal>

class RailWindowBudget
{
public:
    /** What a shown window costs a pixel: its 32-bit backing store (pane-viewer under X
     *  grows by a little over 4 bytes for each pixel of the windows it shows). */
    static constexpr qint64 kBytesPerPixel = 4;
    /** The windows' buffers together: 256 MiB, 64 Mi pixels: 32 desktops of 1920x1080,
     *  8 of 3840x2160. */
    static constexpr qint64 kBufferBytes = qint64(256) << 20;
    /** Kept for small windows: 32 MiB, room for at least 16 of them past the large ones. */
    static constexpr qint64 kReservedBytes = kBufferBytes / 8;
    /** A window of at most this many pixels (1024x512, a file dialog of 800x600) is small. */
    static constexpr qint64 kSmallWindowPixels = kReservedBytes / kBytesPerPixel / 16;

    /** @p bufferBytes shared by all windows, of which @p reservedBytes only small windows take. */
    explicit RailWindowBudget(qint64 bufferBytes = kBufferBytes, qint64 reservedBytes = kReservedBytes);

    /** A new window of @p pixels: true when it is shown (counted), false when it is held back. */
    bool admit(int windowId, qint64 pixels);
    /**
     * A shown window's new size of @p pixels: the pixels it may take, @p pixels when they fit,
     * else what is left but never less than it had (nor more than @p pixels). A held-back
     * window's request is only noted (0 returned); take releasable() afterwards.
     */
    qint64 resize(int windowId, qint64 pixels);
    /** The window goes: its pixels are free again, or its record is dropped. */
    void remove(int windowId);
    /** The held-back windows that fit now, in the order they were held back; they count as shown. */
    QList<int> releasable();

    bool isShown(int windowId) const { return m_shown.contains(windowId); }
    bool isHeldBack(int windowId) const;
    int heldBackCount() const { return m_heldBack.size(); }
    qint64 usedPixels() const { return m_used; }
    qint64 capacityPixels() const { return m_capacity; }

    /** The largest part of @p r from its top-left corner, of about @p r's proportions, that
     *  holds at most @p pixels (at least one pixel). */
    static QRect cropped(const QRect &r, qint64 pixels);
    static qint64 pixelsOf(const QRect &r) { return r.isEmpty() ? 0 : qint64(r.width()) * r.height(); }

private:
    static bool isSmall(qint64 pixels) { return pixels <= kSmallWindowPixels; }
    /** The pixels a small or large window may take beside shown windows of @p used pixels,
     *  @p usedSmall of them in small windows. */
    qint64 room(bool small, qint64 used, qint64 usedSmall) const;
    void count(int windowId, qint64 pixels);
    qint64 uncount(int windowId);

    struct HeldBack
    {
        int windowId;
        qint64 pixels;
    };
    const qint64 m_capacity; ///< pixels of all windows
    const qint64 m_reserve;  ///< of them, pixels only small windows take
    QHash<int, qint64> m_shown; ///< pixels each shown window takes
    qint64 m_used = 0;          ///< their sum
    qint64 m_usedSmall = 0;     ///< of it, the small windows' pixels
    QList<HeldBack> m_heldBack; ///< in the order they were held back
};
