#pragma once

// The memory the RemoteApp windows' buffers may take together. Every shown
// local window keeps a buffer of its size, so a server that orders many large
// windows would otherwise cost gigabytes. The windows share an amount of
// memory set from the session's screens (a number of desktops of the largest
// one, within a share of the memory the process may use: the machine's, its
// control group's limit and its address-space limit, the least of them): a
// window that fits is shown,
// one that does not is held back (its record kept) and shown as soon as
// another window goes or shrinks. A part of the memory is kept for small
// windows (dialogs, menus), so that a program's question is shown even when
// its large windows have taken all the rest; a shown window that grows past
// what is left keeps a bounded part of its new size, never less than it had,
// and is given the size it asked for once room frees. Held-back windows and
// windows cut short take the room that frees in the order they waited.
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
    /** What a shown window costs a pixel in pane-viewer: its 32-bit backing store (a shared
     *  image; the viewer under X grows by a little over 4 bytes for each pixel it shows). */
    static constexpr qint64 kViewerBytesPerPixel = 4;
    /** What it costs the X server: its own 32-bit copy of each shown window's contents (at
     *  3840x2160, windows of 1012 MiB of the viewer's grew Xvfb by 875 MB). */
    static constexpr qint64 kServerBytesPerPixel = 4;
    /** What a shown window costs a pixel on the machine. */
    static constexpr qint64 kBytesPerPixel = kViewerBytesPerPixel + kServerBytesPerPixel;
    /** The windows' buffers together: 512 MiB, 64 Mi pixels: 32 desktops of 1920x1080,
     *  8 of 3840x2160. */
    static constexpr qint64 kBufferBytes = qint64(512) << 20;
    /** Kept for small windows: 64 MiB, room for at least 16 of them past the large ones. */
    static constexpr qint64 kReservedBytes = kBufferBytes / 8;
    /** A window of at most this many pixels (1024x512, a file dialog of 800x600) is small
     *  within the memory above; small windows are a sixteenth of the reserve in any memory. */
    static constexpr qint64 kSmallWindowPixels = kReservedBytes / kBytesPerPixel / 16;
    /** Desktops of the session's largest screen the windows' buffers hold: 32 (28 maximized
     *  windows past the reserve of 4, which holds 64 small windows of a quarter desktop each),
     *  whatever the resolution. 32 desktops of 1920x1080 are 506 MiB, of 3840x2160 2025 MiB. */
    static constexpr qint64 kDesktops = 32;
    /** At most this share of the memory the process may use (an eighth: 1 GiB of 8 GiB) goes
     *  to the windows' buffers, so that a large screen on a small machine, or in a container
     *  given little, cannot exhaust it. */
    static constexpr qint64 kMemoryShareDivisor = 8;

    /** @p bufferBytes shared by all windows, of which @p reservedBytes only small windows take. */
    explicit RailWindowBudget(qint64 bufferBytes = kBufferBytes, qint64 reservedBytes = kReservedBytes);

    /** The buffers' memory for screens whose largest has @p largestScreenPixels device pixels
     *  for a process that may use @p usableBytes of memory (0 or less: not known, not bounded
     *  by it). */
    static qint64 bufferBytesFor(qint64 largestScreenPixels, qint64 usableBytes);
    /** The machine's physical memory in bytes; 0 when it cannot be read. */
    static qint64 physicalMemoryBytes();
    /**
     * The memory limit of the control group the process belongs to, as @p procCgroup (the
     * text of /proc/self/cgroup) names it under the hierarchy mounted at @p cgroupRoot: the
     * least memory.max of its group and the groups above it (cgroup v2), or the
     * memory.limit_in_bytes of the memory controller's group (v1); 0 when there is none.
     */
    static qint64 cgroupMemoryLimitBytes(const QByteArray &procCgroup, const QString &cgroupRoot);
    /** The memory this process may use: the least of the machine's memory, its control group's
     *  limit and its address-space limit (RLIMIT_AS); 0 when none is known. */
    static qint64 usableMemoryBytes();
    /** The shared memory becomes @p bufferBytes, an eighth of it kept for small windows. Shown
     *  windows stay shown; take releasable() afterwards. */
    void setBufferBytes(qint64 bufferBytes);

    /** A new window of @p pixels: true when it is shown (counted), false when it is held back. */
    bool admit(int windowId, qint64 pixels);
    /**
     * A shown window's new size of @p pixels: the pixels it may take, @p pixels when they fit,
     * else what is left but never less than it had (nor more than @p pixels); a window cut so
     * waits for the rest. A held-back window's request is only noted (0 returned); take
     * releasable() afterwards.
     */
    qint64 resize(int windowId, qint64 pixels);
    /** The window goes: its pixels are free again, or its record is dropped. */
    void remove(int windowId);
    /**
     * The held-back windows that fit now, and into @p grown the windows cut short whose whole
     * size fits now, taken in the order they began to wait; they count as shown at that size.
     */
    QList<int> releasable(QList<int> *grown = nullptr);

    bool isShown(int windowId) const { return m_shown.contains(windowId); }
    bool isHeldBack(int windowId) const;
    /** Shown at less than the size it asked for. */
    bool isCut(int windowId) const;
    int heldBackCount() const;
    qint64 usedPixels() const { return m_used; }
    qint64 capacityPixels() const { return m_capacity; }
    qint64 smallWindowPixels() const { return m_small; }

    /** The largest part of @p r from its top-left corner, of about @p r's proportions, that
     *  holds at most @p pixels (at least one pixel). */
    static QRect cropped(const QRect &r, qint64 pixels);
    static qint64 pixelsOf(const QRect &r) { return r.isEmpty() ? 0 : qint64(r.width()) * r.height(); }

private:
    bool isSmall(qint64 pixels) const { return pixels <= m_small; }
    /** The pixels a small or large window may take beside shown windows of @p used pixels,
     *  @p usedSmall of them in small windows. */
    qint64 room(bool small, qint64 used, qint64 usedSmall) const;
    void count(int windowId, qint64 pixels);
    qint64 uncount(int windowId);

    /** A window waiting for room: held back, or shown cut short. */
    struct Waiting
    {
        int windowId;
        qint64 pixels; ///< the size it asked for
        bool cut;      ///< shown at less than that; else held back
    };
    qint64 m_capacity; ///< pixels of all windows
    qint64 m_reserve;  ///< of them, pixels only small windows take
    qint64 m_small;    ///< a window of at most this many pixels is small
    QHash<int, qint64> m_shown; ///< pixels each shown window takes
    qint64 m_used = 0;          ///< their sum
    qint64 m_usedSmall = 0;     ///< of it, the small windows' pixels
    QList<Waiting> m_waiting;   ///< in the order they began to wait
};
