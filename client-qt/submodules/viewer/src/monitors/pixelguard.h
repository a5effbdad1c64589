// Pixels of a display image that another thread draws into and frees.
#ifndef VIEWER_MONITORS_PIXELGUARD_H
#define VIEWER_MONITORS_PIXELGUARD_H

#include <QMetaType>
#include <QRecursiveMutex>

#include <memory>

/**
 * The SPICE session hands the GUI images over the library's own surfaces, not
 * copies of them: the GLib thread draws into those pixels and frees them while it
 * holds @c lock, and sets @c alive to false, holding it, before they go. The GUI
 * holds @c lock while it reads them (PixelReadLock) and reads them only while
 * @c alive. An image the GUI thread owns (RDP's) has no guard.
 */
struct PixelGuard
{
    explicit PixelGuard(QRecursiveMutex *surfaceLock) : lock(surfaceLock) {}
    QRecursiveMutex *const lock;
    bool alive = true;  ///< guarded by lock
};

using PixelGuardPtr = std::shared_ptr<PixelGuard>;
Q_DECLARE_METATYPE(PixelGuardPtr)

/** Holds the guard's lock, if there is a guard, for the reader's scope. */
class PixelReadLock
{
public:
    explicit PixelReadLock(const PixelGuardPtr &guard) : m_guard(guard)
    {
        if (m_guard)
            m_guard->lock->lock();
    }
    ~PixelReadLock()
    {
        if (m_guard)
            m_guard->lock->unlock();
    }
    PixelReadLock(const PixelReadLock &) = delete;
    PixelReadLock &operator=(const PixelReadLock &) = delete;

    /** Whether the image's pixels may be read now. */
    bool readable() const { return !m_guard || m_guard->alive; }

private:
    PixelGuardPtr m_guard;
};

#endif
