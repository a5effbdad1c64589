#include "app/singleinstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <liblog/log.hpp>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder only this user can reach: the runtime folder when there is one,
// else <temp>/kstv-<uid>, made 0700. Empty when neither can be trusted.
QString privateFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && SingleInstance::isPrivateFolder(QString::fromLocal8Bit(runtime)))
        return QString::fromLocal8Bit(runtime);
    const QString own = QDir::tempPath() + QStringLiteral("/kstv-%1").arg(uint(getuid()));
    if (mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        KSTV_LOGT(LOG_WARNING, QStringLiteral("SingleInstance: cannot create %1: %2")
                                   .arg(own, QString::fromLocal8Bit(strerror(errno))));
    if (SingleInstance::isPrivateFolder(own))
        return own;
    KSTV_LOGT(LOG_WARNING, QStringLiteral("SingleInstance: %1 is not a private folder of this user; "
                                          "running without the single-instance socket")
                               .arg(own));
    return QString();
}

constexpr int kMaxMessage = 4096;

} // namespace

SingleInstance::SingleInstance(const QString &key, QObject *parent) : QObject(parent)
{
    const QByteArray id = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    const QString base = QStringLiteral("kstv-%1-%2").arg(QString::fromLatin1(id)).arg(uint(getuid()));
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return;
    m_socketPath = folder + QLatin1Char('/') + base + QStringLiteral(".sock");
    m_lockPath = folder + QLatin1Char('/') + base + QStringLiteral(".lock");
}

bool SingleInstance::isPrivateFolder(const QString &path)
{
    struct stat st;
    if (path.isEmpty() || lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool SingleInstance::isSameUserPeer(qintptr fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (fd < 0 || getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == getuid();
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

bool SingleInstance::claim()
{
    if (m_server)
        return true;
    if (m_socketPath.isEmpty())
        return true; // no private folder: run rather than refuse to start
    // The lock makes "is one running? else listen" one step for concurrent starts.
    QLockFile lock(m_lockPath);
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(5000))
        KSTV_LOG(LOG_WARNING, "SingleInstance: cannot lock %s\n", qPrintable(m_lockPath));

    QLocalSocket probe;
    probe.connectToServer(m_socketPath);
    if (probe.waitForConnected(1000)) {
        const bool ours = isSameUserPeer(probe.socketDescriptor());
        probe.disconnectFromServer();
        if (ours)
            return false;
        KSTV_LOGT(LOG_WARNING, QStringLiteral("SingleInstance: %1 is held by another user; not trusted").arg(m_socketPath));
        return true;
    }
    QLocalServer::removeServer(m_socketPath); // left behind by a crashed instance
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_socketPath)) {
        KSTV_LOGT(LOG_ERROR, QStringLiteral("SingleInstance: cannot listen on %1: %2")
                                 .arg(m_socketPath, server->errorString()));
        delete server;
        // Without the socket we cannot tell; run rather than refuse to start.
        return true;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // One line per message; a peer that sends too much or nothing is dropped.
        auto *buffer = new QByteArray;
        connect(socket, &QObject::destroyed, [buffer]() { delete buffer; });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            int nl;
            while ((nl = buffer->indexOf('\n')) >= 0) {
                const QByteArray message = buffer->left(nl).trimmed();
                buffer->remove(0, nl + 1);
                if (!message.isEmpty())
                    Q_EMIT messageReceived(message);
            }
            if (buffer->size() > kMaxMessage) {
                KSTV_LOG(LOG_WARNING, "SingleInstance: message too long, connection dropped\n");
                socket->abort();
            }
        });
        QTimer *timeout = new QTimer(socket);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, socket, &QLocalSocket::abort);
        timeout->start(5000);
    }
}

bool SingleInstance::sendMessage(const QByteArray &message, int timeoutMs)
{
    if (m_socketPath.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    if (!isSameUserPeer(socket.socketDescriptor())) {
        KSTV_LOGT(LOG_WARNING, QStringLiteral("SingleInstance: %1 is held by another user; nothing sent").arg(m_socketPath));
        return false;
    }
    socket.write(message + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}
