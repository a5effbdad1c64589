#ifndef KSTV_CORE_SERVERS_H
#define KSTV_CORE_SERVERS_H

#include <QList>
#include <QObject>
#include <QString>

class Server;

/** The client's servers in the order they were added (function-static). */
class Servers : public QObject
{
    Q_OBJECT
public:
    static Servers *instance();

    QList<Server *> servers() const { return m_servers; }
    /** The collection's own list, for views that follow it by signals. */
    const QList<Server *> &serverList() const { return m_servers; }
    Server *server(const QString &id) const;

    /** Puts "https://" before an address without scheme, creates the server
     *  (temporary when @p persistent is false), appends it and emits serverAdded. */
    Server *addServer(const QString &id, const QString &address, bool persistent);
    /** Emits serverWillRemoved, removes it, emits serverDidRemoved and
     *  deletes it later; false when it is not in the collection. */
    bool removeServer(Server *server);

    /** Creates the saved servers of the settings, in the saved order. */
    void loadFromSettings();
    /** Removes every server (for tests and the end of the program). */
    void clear();

Q_SIGNALS:
    void serverAdded(Server *server);
    void serverWillRemoved(Server *server);
    void serverDidRemoved(Server *server);

private:
    explicit Servers(QObject *parent = nullptr);
    QList<Server *> m_servers;
};

#endif
