#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QString>
#include <QVector>

/**
 * One monitor profile in the client program's INI file, under
 * "Servers/<server id>/Screens/<profile>/<protocol>": the local screens at the time of
 * saving, the remote displays with their windows, the monitor mapping and the
 * multi-monitor flag. Every operation opens the file afresh and writes end with sync(),
 * so the client program may use the same file at the same time.
 */
class MonitorSettings : public QObject
{
    Q_OBJECT
public:
    struct Monitor {
        bool isPrimary = false;
        QRect localGeometry;
        QRect remoteGeometry;
        int windowState = 0;
        QByteArray windowGeometry;
    };
    using Displays = QMap<int, QMap<int, Monitor>>;

    /** An empty profile name stands for "Default". Touches no file. */
    MonitorSettings(const QString &serverId, const QString &profileName, const QString &protocolName,
                    QObject *parent = nullptr);

    const QString &getSettingPath() const { return m_settingPath; }

    static bool isServersExist();
    static bool isServerIdExist(const QString &serverId);
    /** True when the group has at least one child group. */
    static bool isProfileExist(const QString &group);

    static QVector<QRect> readLocalMonitorSettings(const QString &path);
    static void writeLocalMonitorSettings(const QString &path, const QVector<QRect> &screens);
    static Displays readDisplaySettings(const QString &path);
    static void writeDisplaySettings(const QString &path, const Displays &displays);
    int savedMonitorsCount() const;

    QMap<int, int> readMonitorMapping(const QString &path) const;
    void writeMonitorMapping(const QString &path, const QMap<int, int> &mapping) const;
    static bool readMultimonFlag(const QString &path);
    static void writeMultimonFlag(const QString &path, bool multimon);

    static unsigned int readToolBarShowDelay();
    static void writeToolBarShowDelay(unsigned int delayMs);

private:
    QString m_settingPath;
};
