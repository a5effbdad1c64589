// The policies that a broker (4.3 and later) sends with the connection
// information: one record per policy, a pair of texts, and the vocabulary
// around it (type names, the broker versions that send each type, the value
// assumed when a list lacks a policy, and the lookup in a received list).
#ifndef KSTV_BROKER_API_CONNECTIONPOLICY_H
#define KSTV_BROKER_API_CONNECTIONPOLICY_H

#include "broker-api/jsongadget.h"

// One policy of the connection information ("policies").
class KestravonRestApi_4_3_0_policies : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString type MEMBER type)
    Q_PROPERTY(QString value MEMBER value)
    KSTV_JSON_RECORD(KestravonRestApi_4_3_0_policies)

    /** Policy types; a policy's "type" text is the key name, spelled exactly. */
    enum Type {
        UNKNOWN = -1,
        ClipboardEnabledPolicy = 0,
        ClientFileCopyEnabledPolicy = 1,
        ClientSmartCardRedirectEnabledPolicy = 2,
        ClientCameraRedirectEnabledPolicy = 3,
        ClientCameraAllowedResolutionsPolicy = 4,
        FullScreenPolicy = 5,
        PrinterRedirectPolicy = 6,
        SSOEnabledPolicy = 7,
        AllowFontSmoothPolicy = 8,
        DesktopCompositionAllowPolicy = 9,
        DenyWallpaperShowPolicy = 10,
        CompressionPolicy = 11,
        NetworkTypePolicy = 12,
        CompressionLevelPolicy = 13,
        ColorDepthPolicy = 14,
        RDPNetSecurityPolicy = 15,
        SoundRedirectionPolicy = 16,
        DirectoryRedirectPolicy = 17,
        MultipleMonitorsPolicy = 18,
        LimitSizeInformationClipboardPolicy = 19,
        LimitAllowedFormatsClipboardPolicy = 20,
        AllowedFormatsClipboardPolicy = 21,
        USBRedirectionFilterPolicy = 22,
        WallpaperShowPolicy = 23,
        UserHomeDirectoryRedirectPolicy = 24,
        FileTransferBandwithLimitPolicy = 25,
        VideoBandwithLimitPolicy = 26,
        TimeZoneRedirectionPolicy = 27,
        DirectoryRedirectTechnologyPolicy = 28,
        SessionOnLockPolicy = 29,
    };
    Q_ENUM(Type)

    QString type;  // key name of a Type
    QString value; // the policy's value as text, for example "1"

    /** The key name of @p type, or "UNKNOWN" (logged) when it has none. */
    static QString typeToString(int type);
    /** The type named @p name (exact spelling), or UNKNOWN (logged) when none. */
    static Type stringToType(const QString &name);
    /** The value assumed for @p type when a broker of @p apiVersion sends no such policy. */
    static QString defaultValue(int type, const QString &apiVersion);
    /**
     * The value of the first policy in @p policies whose type is @p type's key
     * name, else defaultValue(). @p found, when given, tells which. Does not
     * check whether the broker version sends the type (see isSupported()).
     */
    static QString findValue(const QList<KestravonRestApi_4_3_0_policies> &policies, int type,
                             const QString &apiVersion, bool *found = nullptr);
    /** True when a broker of @p apiVersion sends policies of @p type. */
    static bool isSupported(int type, const QString &apiVersion);
};
Q_DECLARE_METATYPE(KestravonRestApi_4_3_0_policies)

#endif
