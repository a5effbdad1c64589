#include "qorvachannelprioritiesconfig.h"

#include "qspicesession.h"

#include <liblog/log.h>

#include <spice-client.h>

#include <cerrno>
#include <cstdlib>

QOrvaChannelPrioritiesConfig::QOrvaChannelPrioritiesConfig()
    : QSpiceObject(g_object_new(orva_channel_priorities_config_get_type(), nullptr))
{
}

QOrvaChannelPrioritiesConfig::~QOrvaChannelPrioritiesConfig()
{
    if (m_gobject != nullptr) {
        GObject *object = m_gobject;
        g_object_weak_unref(object, reinterpret_cast<GWeakNotify>(&QSpiceObject::onGobjectDispose), this);
        m_gobject = nullptr;
        g_object_unref(object);
    }
}

bool parseCInteger(const QString &text, long *value)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(bytes.constData(), &end, 0);
    if (errno != 0 || end == bytes.constData() || *end != '\0')
        return false;
    *value = v;
    return true;
}

QMap<QString, long> parseChannelsDscp(const QByteArray &text)
{
    QMap<QString, long> table;
    const QString all = QString::fromUtf8(text.constData());
    for (const QString &part : all.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        const QString name = part.left(colon).trimmed();
        const QString value = part.mid(colon + 1).trimmed();
        long dscp = 0;
        if (parseCInteger(value, &dscp))
            table[name] = dscp;
        else
            KSTV_LOG(LOG_WARNING, "%s: error while parsing env value ORVA_CHANNELS_DSCP: key %s, value %s\n",
                     "setOrvaChannelsSettings", name.toUtf8().constData(), value.toUtf8().constData());
    }
    return table;
}

void QSpiceSession::setOrvaChannelsSettings(const SettingsMap &settings)
{
    if (m_gobject == nullptr)
        return;
    QMap<QString, long> envTable;
    const QByteArray env = qgetenv("ORVA_CHANNELS_DSCP");
    if (qEnvironmentVariableIsSet("ORVA_CHANNELS_DSCP"))
        envTable = parseChannelsDscp(env);

    for (int type = 1; type <= 11; type++) {
        QOrvaChannelPrioritiesConfig config;
        if (config.gobject() == nullptr)
            continue;
        g_object_set(config.gobject(), "channel-type", type, nullptr);
        const QString name = QString::fromUtf8(spice_channel_type_to_string(type));
        const QString prefix = QStringLiteral("orva_channels\\%1\\").arg(name);
        const struct {
            const char *key;
            const char *property;
        } entries[] = {{"orva_priority", "orva-priority"}, {"dscp", "dscp"}};
        for (const auto &entry : entries) {
            const QString key = prefix + QLatin1String(entry.key);
            const QString value = settingValue(settings, QStringLiteral("kestravon"), key);
            if (value.isEmpty())
                continue;
            long number = 0;
            if (parseCInteger(value, &number))
                g_object_set(config.gobject(), entry.property, (int)number, nullptr);
            else
                KSTV_LOG(LOG_WARNING, "%s: error while retrieving %s value %s\n", "setOrvaChannelsSettings",
                         key.toUtf8().constData(), value.toUtf8().constData());
        }
        auto env = envTable.constFind(name);
        if (env != envTable.constEnd() && env.value() >= 0)
            g_object_set(config.gobject(), "dscp", (int)env.value(), nullptr);
        g_object_set(m_gobject, "orva-channel-priorities-config", config.gobject(), nullptr);
    }
}
