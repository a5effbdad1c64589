#include "application/settingsourceresolver.h"

#include <liblog/log.hpp>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrlQuery>

#include <exception>

namespace {

// RFC 3986, appendix B, with the scheme required and at least two characters
// long: "C:" before a Windows path is no scheme.
const QRegularExpression &absoluteURI()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral("^(([^:/?#]{2,}):)(//([^/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?")));
    return re;
}

const QRegularExpression &keyValueLine()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("([0-9a-zA-Z\\-_\\\\]+)=(.*)")));
    return re;
}

const QRegularExpression &groupLine()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("^\\[(.+)\\]$")));
    return re;
}

const QRegularExpression &commentLine()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("^#.+")));
    return re;
}

} // namespace

QString sessionTypeName(int type)
{
    switch (type) {
    case SESSION_SPICE:
        return QStringLiteral("SPICE");
    case SESSION_RDP:
        return QStringLiteral("RDP");
    case SESSION_ORVA:
        return QStringLiteral("ORVA");
    default:
        return QString();
    }
}

QString settingValue(const SettingsMap &map, const QString &group, const QString &key, const QString &defaultValue)
{
    const auto g = map.constFind(group);
    if (g == map.constEnd())
        return defaultValue;
    const auto v = g->constFind(key);
    return v == g->constEnd() ? defaultValue : *v;
}

bool isAbsoluteURI(const QString &text)
{
    return absoluteURI().match(text).hasMatch();
}

SettingsMap settingsFromTextStream(QTextStream &stream)
{
    SettingsMap map;
    QString group;
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        const QRegularExpressionMatch kv = keyValueLine().match(line);
        if (kv.hasMatch()) {
            map[group][kv.captured(1).trimmed()] = kv.captured(2).trimmed();
            continue;
        }
        const QRegularExpressionMatch header = groupLine().match(line);
        if (header.hasMatch()) {
            group = header.captured(1).trimmed();
            map[group][QString()] = QString();
            continue;
        }
        // Comments and anything else are skipped alike.
        (void)commentLine().match(line);
    }
    return map;
}

SettingsMap createSettingsFromData(const QByteArray &data)
{
    QTextStream stream(data, QIODevice::ReadOnly);
    return settingsFromTextStream(stream);
}

SettingsMap settingsFromURI2(const QUrl &url)
{
    SettingsMap map;
    QMap<QString, QString> &vv = map[QStringLiteral("virt-viewer")];
    vv[QStringLiteral("url")] = url.toString();
    vv[QStringLiteral("type")] = url.scheme();
    vv[QStringLiteral("username")] = url.userName(QUrl::FullyDecoded);
    vv[QStringLiteral("password")] = url.password(QUrl::FullyDecoded);
    vv[QStringLiteral("host")] = url.host(QUrl::FullyDecoded);
    vv[QStringLiteral("port")] = QString::number(url.port());

    QUrl shown(url);
    shown.setPassword(url.password().isEmpty() ? QString() : QStringLiteral("*****"));
    KSTV_LOG(LOG_DEBUG, "FromURI: %s\n", shown.toString().toLocal8Bit().constData());

    if (url.hasQuery()) {
        const QUrlQuery query(url);
        for (const auto &item : query.queryItems(QUrl::PrettyDecoded))
            vv[item.first] = item.second;
    }
    return map;
}

SettingsMap settingsFromLocalFile2(const QString &path)
{
    const bool exists = !path.isEmpty() && QFileInfo::exists(path);
    KSTV_LOG(LOG_DEBUG, "FromLocalFile: %s %d\n", path.toLocal8Bit().constData(), exists ? 1 : 0);
    if (!exists)
        return SettingsMap();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return SettingsMap();
    QTextStream stream(&file);
    SettingsMap map = settingsFromTextStream(stream);
    file.close();
    QMap<QString, QString> &vv = map[QStringLiteral("virt-viewer")];
    if (!vv.contains(QStringLiteral("url")))
        vv[QStringLiteral("url")] = path;
    deteteFileIfNeeded(path, map);
    return map;
}

SettingsMap createSettings(const QString &source)
{
    try {
        if (isAbsoluteURI(source)) {
            const QUrl url(source, QUrl::TolerantMode);
            if (url.isLocalFile())
                return settingsFromLocalFile2(url.toLocalFile());
            return settingsFromURI2(url);
        }
        return settingsFromLocalFile2(source);
    } catch (const std::exception &e) {
        KSTV_LOG(LOG_DEBUG, "%s %s\n", "createSettings", e.what());
    }
    return SettingsMap();
}

void deteteFileIfNeeded(const QString &path, const SettingsMap &map)
{
    if (settingValue(map, QStringLiteral("virt-viewer"), QStringLiteral("delete-this-file")) != QLatin1String("1"))
        return;
    const QByteArray local = path.toLocal8Bit();
    KSTV_LOG(LOG_DEBUG, "remove '%s'\n", local.constData());
    if (QFile::remove(path))
        KSTV_LOG(LOG_INFO, "removed '%s'\n", local.constData());
    else
        KSTV_LOG(LOG_ERROR, "error removing '%s'\n", local.constData());
}

QString getKstvSetting(const SettingsMap &map, const QString &key, const QString &defaultValue)
{
    QString name = key;
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString fromEnv = qEnvironmentVariable(("KSTV_" + name.toUpper()).toLatin1().constData());
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString fromMap = settingValue(map, QStringLiteral("kestravon"), key);
    if (!fromMap.isEmpty())
        return fromMap;
    return defaultValue;
}
