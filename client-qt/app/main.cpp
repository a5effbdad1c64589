#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("Kestravon Client"));
    QApplication::setApplicationVersion(QStringLiteral("7.0.2.26257"));
    QApplication::setOrganizationName(QStringLiteral("Kestravon"));
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Kestravon Client"));
    label.show();
    return app.exec();
}
