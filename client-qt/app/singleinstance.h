#ifndef KSTV_APP_SINGLEINSTANCE_H
#define KSTV_APP_SINGLEINSTANCE_H

#include <QLockFile>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

/**
 * One running client per user. The first process listens on a local socket
 * private to the user; a later one finds it there and hands it a message
 * (by default a request to show its main window). The socket lives in
 * $XDG_RUNTIME_DIR, or else in <temp>/kstv-<uid> (0700); a folder or a
 * listener that belongs to another user is never trusted.
 */
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    /** @p key names the application; the user's id is added to it. */
    explicit SingleInstance(const QString &key, QObject *parent = nullptr);
    ~SingleInstance() override;

    /** Becomes the primary instance (true), or finds a running one (false). */
    bool claim();
    bool isPrimary() const { return m_server != nullptr; }

    /** Sends @p message to the running instance; false when none answers. */
    bool sendMessage(const QByteArray &message, int timeoutMs = 2000);

    /** The socket's path; empty when no private folder could be found. */
    QString socketPath() const { return m_socketPath; }

    /** A folder that is this user's alone: a real folder (not a link),
     *  owned by the user, closed to group and others. */
    static bool isPrivateFolder(const QString &path);
    /** True when the process at the other end of the connected local
     *  socket @p fd runs as this user. */
    static bool isSameUserPeer(qintptr fd);

    static QByteArray raiseMessage() { return QByteArrayLiteral("raise"); }

Q_SIGNALS:
    void messageReceived(const QByteArray &message);

private:
    void onNewConnection();

    QString m_socketPath;
    QString m_lockPath;
    QLocalServer *m_server = nullptr;
};

#endif
