// Test helper: a viewer process that adds its own USB devices to the
// remembered list one at a time. Arguments: server id, name, rounds.
#include "application/redirectionsettings.h"

#include <QCoreApplication>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Zelto"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestravon Viewer"));
    BaseSettings::setServerGroupName(QString::fromLocal8Bit(argv[1]));
    BaseSettings::setWorkplaceGroupName(QStringLiteral("b64:RGVzayAx"));
    BaseSettings::setProtocolGroupName(QStringLiteral("SPICE"));
    const QString name = QString::fromLocal8Bit(argv[2]);
    const int rounds = std::atoi(argv[3]);
    for (int i = 0; i < rounds; ++i) {
        UsbRedirectInfo device;
        device.id = QStringLiteral("%1-%2").arg(name).arg(i);
        device.name = device.id;
        device.enabled = true;
        UsbSettings().syncRedirectedInfoList({device});
    }
    return 0;
}
