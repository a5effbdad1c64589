// The thread that runs the default GLib main context and, between its
// iterations, the Qt events of the objects living on it (the SPICE session
// wrapper and its channel wrappers).
#ifndef VIEWER_SPICE_GLIBTHREAD_H
#define VIEWER_SPICE_GLIBTHREAD_H

#include <QRecursiveMutex>
#include <QThread>

/**
 * On Linux, Qt's own event dispatcher may be GLib's and iterate the default
 * main context on the GUI thread as well; the viewer then sets QT_NO_GLIB=1
 * before it creates its application object, so that only this thread runs
 * the SPICE library.
 *
 * The thread holds surfaceLock() whenever it runs anything (GLib's sources,
 * then its Qt events) and lets it go only while it waits: whatever the SPICE
 * library draws into its surfaces, or frees, happens under it, so the GUI
 * reads those pixels in place, holding it (PixelGuard).
 *
 * Stopping is the owner's business: requestInterruption(), then wait().
 */
class GLibThread : public QThread
{
    Q_OBJECT
public:
    explicit GLibThread(QObject *parent = nullptr);

    /** The lock of the default GLib context's work, one for the process. */
    static QRecursiveMutex &surfaceLock();

    /**
     * For a wait of this thread in a nested Qt event loop for another thread's
     * answer (the user's, after a failed reconnection): while the loop sleeps,
     * the thread's hold of surfaceLock() is let go, so that the GUI can still
     * draw the windows the user answers over; it is taken back as the loop
     * wakes, and when this goes. Nothing of the library runs in such a loop.
     * Elsewhere (not inside this thread's work) it does nothing.
     */
    class LetGoWhileWaiting
    {
    public:
        LetGoWhileWaiting();
        ~LetGoWhileWaiting();
        LetGoWhileWaiting(const LetGoWhileWaiting &) = delete;
        LetGoWhileWaiting &operator=(const LetGoWhileWaiting &) = delete;

    private:
        void takeBack();
        QMetaObject::Connection m_sleeps;
        QMetaObject::Connection m_wakes;
        bool m_letGo = false;
    };

protected:
    void run() override;
};

#endif
