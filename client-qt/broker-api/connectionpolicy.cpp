#include "broker-api/connectionpolicy.h"

#include "core/versionnumber.h"

#include <QMetaEnum>
#include <QVector>

#include <liblog/log.h>

KSTV_JSON_RECORD_IMPL(KestravonRestApi_4_3_0_policies)

namespace {

KSTV_JSON_REGISTER(KestravonRestApi_4_3_0_policies)

using Policy = KestravonRestApi_4_3_0_policies;

struct PolicyVersions
{
    int type;
    const char *minVersion;
    const char *maxVersion; // first version without the type; empty: none
};

// Which broker versions send each type, in type order.
const QVector<PolicyVersions> &policyVersions()
{
    static const QVector<PolicyVersions> table = {
        {Policy::ClipboardEnabledPolicy, "4.3", ""},
        {Policy::ClientFileCopyEnabledPolicy, "4.3", ""},
        {Policy::ClientSmartCardRedirectEnabledPolicy, "4.3", ""},
        {Policy::ClientCameraRedirectEnabledPolicy, "4.3", ""},
        {Policy::ClientCameraAllowedResolutionsPolicy, "4.3", ""},
        {Policy::FullScreenPolicy, "4.3", ""},
        {Policy::PrinterRedirectPolicy, "4.3", ""},
        {Policy::SSOEnabledPolicy, "5", ""},
        {Policy::AllowFontSmoothPolicy, "5", ""},
        {Policy::DesktopCompositionAllowPolicy, "5", ""},
        {Policy::DenyWallpaperShowPolicy, "5", "5.1"},
        {Policy::CompressionPolicy, "5", ""},
        {Policy::NetworkTypePolicy, "5", ""},
        {Policy::CompressionLevelPolicy, "5", ""},
        {Policy::ColorDepthPolicy, "5", ""},
        {Policy::RDPNetSecurityPolicy, "5", ""},
        {Policy::SoundRedirectionPolicy, "5", ""},
        {Policy::DirectoryRedirectPolicy, "5", ""},
        {Policy::MultipleMonitorsPolicy, "5.1", ""},
        {Policy::LimitSizeInformationClipboardPolicy, "5.1", ""},
        {Policy::LimitAllowedFormatsClipboardPolicy, "5.1", ""},
        {Policy::AllowedFormatsClipboardPolicy, "5.1", ""},
        {Policy::USBRedirectionFilterPolicy, "5.1", ""},
        {Policy::WallpaperShowPolicy, "5.1", ""},
        {Policy::UserHomeDirectoryRedirectPolicy, "6", ""},
        {Policy::FileTransferBandwithLimitPolicy, "6", ""},
        {Policy::VideoBandwithLimitPolicy, "6", ""},
        {Policy::TimeZoneRedirectionPolicy, "6", ""},
        {Policy::DirectoryRedirectTechnologyPolicy, "6.1", ""},
        {Policy::SessionOnLockPolicy, "7.0.1", ""},
    };
    return table;
}

// Default values, in type order (SSOEnabledPolicy depends on the version).
const char *const kDefaults[] = {
    "1", "1", "1", "1", "320-2560x240-1440", "1", "disabled", "", "enabled", "disabled",
    "disabled", "enabled", "auto", "1", "16bit", "auto", "-1", "disabled", "0", "0",
    "-1", "0", "0", "enabled", "disabled", "0", "0", "0", "", "0",
};
constexpr int kTypeCount = int(sizeof(kDefaults) / sizeof(kDefaults[0]));

VersionNumber parsedVersion(const QString &text)
{
    return VersionNumber::fromString(text).normalized();
}

QMetaEnum typeEnum(bool *ok)
{
    const QMetaObject &mo = Policy::staticMetaObject;
    const int index = mo.indexOfEnumerator("Type");
    *ok = index >= 0;
    if (!*ok) {
        KSTV_LOG(LOG_CRITICAL, "FAILED KestravonRestApi_4_3_0_policies::Type indexOfEnumerator\n");
        return QMetaEnum();
    }
    return mo.enumerator(index);
}

} // namespace

QString KestravonRestApi_4_3_0_policies::typeToString(int type)
{
    bool ok = false;
    const QMetaEnum metaEnum = typeEnum(&ok);
    if (!ok)
        return QStringLiteral("UNKNOWN");
    const char *key = metaEnum.valueToKey(type);
    if (!key) {
        KSTV_LOG(LOG_CRITICAL, "FAILED KestravonRestApi_4_3_0_policies::Type valueToKey index %d, value %d\n",
                 Policy::staticMetaObject.indexOfEnumerator("Type"), type);
        return QStringLiteral("UNKNOWN");
    }
    return QString::fromLatin1(key);
}

KestravonRestApi_4_3_0_policies::Type KestravonRestApi_4_3_0_policies::stringToType(const QString &name)
{
    bool ok = false;
    const QMetaEnum metaEnum = typeEnum(&ok);
    if (!ok)
        return UNKNOWN;
    const QByteArray key = name.toUtf8();
    bool found = false;
    const int value = metaEnum.keyToValue(key.constData(), &found);
    if (!found) {
        KSTV_LOG(LOG_CRITICAL, "FAILED KestravonRestApi_4_3_0_policies::Type keyToValue index %d, key %s\n",
                 Policy::staticMetaObject.indexOfEnumerator("Type"), key.constData());
        return UNKNOWN;
    }
    return static_cast<Type>(value);
}

QString KestravonRestApi_4_3_0_policies::defaultValue(int type, const QString &apiVersion)
{
    const VersionNumber version = parsedVersion(apiVersion);
    if (type < 0 || type >= kTypeCount)
        return QString();
    if (type == SSOEnabledPolicy)
        return VersionNumber::compare(version, VersionNumber(5)) < 0 ? QStringLiteral("1") : QStringLiteral("0");
    return QString::fromLatin1(kDefaults[type]);
}

QString KestravonRestApi_4_3_0_policies::findValue(const QList<KestravonRestApi_4_3_0_policies> &policies, int type,
                                                   const QString &apiVersion, bool *found)
{
    const QString name = typeToString(type);
    for (const KestravonRestApi_4_3_0_policies &policy : policies) {
        if (policy.type == name) {
            if (found)
                *found = true;
            return policy.value;
        }
    }
    if (found)
        *found = false;
    return defaultValue(type, apiVersion);
}

bool KestravonRestApi_4_3_0_policies::isSupported(int type, const QString &apiVersion)
{
    if (apiVersion.isEmpty())
        return false;
    const QVector<PolicyVersions> &table = policyVersions();
    if (type < 0 || type >= table.size())
        return false;
    const PolicyVersions &row = table.at(type);
    const VersionNumber version = parsedVersion(apiVersion);
    if (VersionNumber::compare(version, parsedVersion(QLatin1String(row.minVersion))) < 0)
        return false;
    if (!*row.maxVersion)
        return true;
    return VersionNumber::compare(version, parsedVersion(QLatin1String(row.maxVersion))) < 0;
}
