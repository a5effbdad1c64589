#pragma once

// Joins a session's Clipboard (FreeRDP thread) to the host clipboard (GUI
// thread): host changes are announced to the server, the server's clipboard
// is fetched as soon as the server announces it and put on the host
// clipboard. Files on the server's clipboard are announced; when the user
// asks for them, their list is fetched and handed on for download.

#include "clipboard.h"

#include <QObject>
#include <QPointer>

class ClipboardFileLoader;
class QClipboard;
class QMimeData;
class QMutex;

class ClipboardBridge : public QObject
{
    Q_OBJECT
public:
    /** The session's clipboard setting: 0 off, 1 both ways, 2 server to host, 3 host to server. */
    explicit ClipboardBridge(QClipboard *host, int setting = 1, QObject *parent = nullptr);
    ~ClipboardBridge() override;

    bool hostToGuest() const { return m_setting == 1 || m_setting == 3; }
    bool guestToHost() const { return m_setting == 1 || m_setting == 2; }

public Q_SLOTS:
    void attach(Clipboard *clipboard);
    /** Lets go of @p clipboard (its signals included) if it is the one joined. */
    void detachClipboard(const Clipboard *clipboard);
    /** Announces the host clipboard to the server now. */
    void announceHost();
    /** Asks the server for its clipboard (once per server announcement). */
    void fetchGuest();
    /** Asks the server for the list of the files on its clipboard; filesOffered
     *  follows when the list is accepted. Nothing while the server offers none. */
    void requestFiles();

Q_SIGNALS:
    /** Whether the server's clipboard holds files now (after each of its announcements). */
    void filesAvailable(bool available);
    /** The server's file list arrived; the loader waits for start(dir). */
    void filesOffered(ClipboardFileLoader *loader);
    void errorOccurred(QString message);

private:
    void onHostChanged();
    void setMimeDataToHost(QMimeData **mimeData, QMutex *mutex);

    QClipboard *m_host = nullptr;
    int m_setting = 1;
    QPointer<Clipboard> m_clipboard;
    bool m_settingHost = false;
    bool m_filesAvailable = false;
};
