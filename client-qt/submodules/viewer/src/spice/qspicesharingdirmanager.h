// Shares one host folder with the guest over the session's WebDAV channel.
#ifndef VIEWER_SPICE_QSPICESHARINGDIRMANAGER_H
#define VIEWER_SPICE_QSPICESHARINGDIRMANAGER_H

#include "qspiceobject.h"

class QSpiceSession;
class QSpiceWebDAVChannel;

/**
 * Lives on the GUI thread (no Qt parent, made before the session moves to
 * the GLib thread); the session's folder properties are set on the GLib
 * thread from here.
 */
class QSpiceSharingDirManager : public QSpiceObject
{
    Q_OBJECT
public:
    /** The session's protocol (kept inside the class: the viewer has its own SESSION_TYPE). */
    enum SessionType { SESSION_TYPE_SPICE = 0, SESSION_TYPE_RDP = 1, SESSION_TYPE_ORVA = 2 };

    explicit QSpiceSharingDirManager(QSpiceSession *session);

    void setSessionType(SessionType type) { m_sessionType = type; }
    void enableShareHomeDirOnStart();
    bool isShareHomeDirOnStart() const { return m_shareHomeOnStart; }
    bool redirectHomeDirectoryOnStart();
    /** The folder's path now set on the session (read on the GLib thread). */
    QString sharedDir() const;
    bool sharedDirReadOnly() const;

Q_SIGNALS:
    void infoMsg(QString message);
    void errMsg(QString message);

public Q_SLOTS:
    void channelCreated(QSpiceWebDAVChannel *channel);
    void channelDestroyed(int id);
    void redirectDirectory(QString folder, bool isReadOnlyStatus);
    void channelStateChanged(int type, int id, bool opened);
    void channelError(int spiceChannelEvent);

private:
    bool actionRestricted() const;
    void setSessionFolder(const QString &folder, bool readOnly);

    QSpiceSession *m_session;
    QSpiceWebDAVChannel *m_channel = nullptr;
    SessionType m_sessionType = SESSION_TYPE_SPICE;
    bool m_shareHomeOnStart = false;
};

#endif
