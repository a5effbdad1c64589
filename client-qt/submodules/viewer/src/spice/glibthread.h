// The thread that runs the default GLib main context and, between its
// iterations, the Qt events of the objects living on it (the SPICE session
// wrapper and its channel wrappers).
#ifndef VIEWER_SPICE_GLIBTHREAD_H
#define VIEWER_SPICE_GLIBTHREAD_H

#include <QThread>

/**
 * On Linux, Qt's own event dispatcher may be GLib's and iterate the default
 * main context on the GUI thread as well; the viewer then sets QT_NO_GLIB=1
 * before it creates its application object, so that only this thread runs
 * the SPICE library.
 *
 * Stopping is the owner's business: requestInterruption(), then wait().
 */
class GLibThread : public QThread
{
    Q_OBJECT
public:
    explicit GLibThread(QObject *parent = nullptr);

protected:
    void run() override;
};

#endif
