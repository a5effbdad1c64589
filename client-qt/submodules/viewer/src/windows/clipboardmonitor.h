// Tells the application when the host clipboard (the ordinary clipboard, not
// the selection or find buffer) has changed.
#ifndef KSTV_VIEWER_CLIPBOARDMONITOR_H
#define KSTV_VIEWER_CLIPBOARDMONITOR_H

#include <QClipboard>
#include <QObject>

class ClipboardMonitor : public QObject
{
    Q_OBJECT
public:
    /** Relays from construction until destruction. */
    explicit ClipboardMonitor(QObject *parent = nullptr);

    void start() {}
    void stop() {}

Q_SIGNALS:
    void clipboardChanged();

private:
    QClipboard *m_clipboard;
};

#endif
