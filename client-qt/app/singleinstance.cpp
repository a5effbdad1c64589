#include "app/singleinstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <liblog/log.hpp>

#include <unistd.h>

namespace {

// A folder only this user can reach: the runtime folder when there is one.
QString privateFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime);
    return QDir::tempPath();
}

constexpr int kMaxMessage = 4096;

} // namespace

SingleInstance::SingleInstance(const QString &key, QObject *parent) : QObject(parent)
{
    const QByteArray id = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    const QString base = QStringLiteral("kstv-%1-%2").arg(QString::fromLatin1(id)).arg(uint(getuid()));
    m_socketPath = privateFolder() + QLatin1Char('/') + base + QStringLiteral(".sock");
    m_lockPath = privateFolder() + QLatin1Char('/') + base + QStringLiteral(".lock");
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
    // The lock makes "is one running? else listen" one step for concurrent starts.
    QLockFile lock(m_lockPath);
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(5000))
        KSTV_LOG(LOG_WARNING, "SingleInstance: cannot lock %s\n", qPrintable(m_lockPath));

    QLocalSocket probe;
    probe.connectToServer(m_socketPath);
    if (probe.waitForConnected(1000)) {
        probe.disconnectFromServer();
        return false;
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
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(message + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}
