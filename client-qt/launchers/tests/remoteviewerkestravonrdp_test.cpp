// The own viewer's "rdp" URL: items by viewer version and policies, the
// credential rules, sealing into a "kvd" parameter file, the encoding of the
// query values and the log forms.
#include "launchertesting_support.h"
#include "core/settings.h"
#include "launchers/paramscipher.h"
#include "launchers/remoteviewerkestravonrdp.h"

#include <QFile>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

using namespace launchertesting;
using Policy = KestravonRestApi_4_3_0_policies;

namespace {

const QString kServerId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

std::unique_ptr<RemoteViewerKestravonRDP> makeRdp(const QString &versionText, const QString &apiVersion = "7.0.1",
                                                   const QString &transport = "RDPTransport")
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("10.0.0.5");
    info.port = QStringLiteral("3389");
    info.transport = transport;
    info.transportParams.username = QStringLiteral("alice");
    info.transportParams.password = QStringLiteral("pa ss&word");
    std::unique_ptr<RemoteViewerKestravonRDP> v(RemoteViewerKestravonRDP::create(info, apiVersion));
    v->versionText = versionText;
    v->serverUuid = kServerId;
    v->connectionHost = QStringLiteral("rdp.example");
    return v;
}

using Items = QList<QPair<QString, QString>>;

/** The text a sealed parameter file opens to, read as the viewer reads it; empty when it does not open. */
QByteArray openParameterFile(const QByteArray &file)
{
    if (!file.startsWith("kstv_viewer_data=") || !file.endsWith('\n') || file.count('\n') != 1)
        return QByteArray();
    const ParamsCipher::Result r = ParamsCipher::decrypt(file.mid(17).trimmed());
    return r.error.isEmpty() ? r.data : QByteArray();
}

/** The rdp URL in the parameter file named by the first argument; the file must be the owner's alone. */
QUrl openedUrl(const QStringList &arguments)
{
    QFile file(arguments.value(0));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << arguments.value(0).toStdString();
    EXPECT_EQ(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_TRUE(arguments.value(0).endsWith(QLatin1String(".kvd")));
    const QByteArray text = openParameterFile(file.readAll());
    EXPECT_FALSE(text.isEmpty());
    return QUrl(QString::fromUtf8(text), QUrl::StrictMode);
}

Items items(const QUrl &url)
{
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

QStringList keys(const QUrl &url)
{
    QStringList k;
    for (const auto &i : items(url))
        k << i.first;
    return k;
}

QString item(const QUrl &url, const QString &key)
{
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

class KestravonRdpUrl : public LauncherTest {};

TEST_F(KestravonRdpUrl, SealedFromViewer70WithEveryItemInOrder)
{
    env.language = QStringLiteral("ru");
    env.debug = true;
    std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0.2.100"));
    v->gusid = QStringLiteral("G-1");
    v->ursi = QStringLiteral("U-1");
    v->serverUrl = QStringLiteral("https://broker.example");
    v->workplaceId = QStringLiteral("wp-1");
    v->workplaceName = QStringLiteral("Desk & Co = #1");
    v->userName = QStringLiteral("alice");
    v->transportId = QStringLiteral("t-1");
    v->transportName = QStringLiteral("RDP");
    v->helpUrl = QStringLiteral("https://help.example/x");
    v->correlationId = QStringLiteral("corr-9");
    v->connectionInfo.reconnectToken = QStringLiteral("rtok");
    v->connectionInfo.proxy = QStringLiteral("wss://gw.example/ws");
    v->connectionInfo.policies = {policy(Policy::DirectoryRedirectPolicy, QStringLiteral("enabled")),
                                  policy(Policy::UserHomeDirectoryRedirectPolicy, QStringLiteral("ENABLED")),
                                  policy(Policy::PrinterRedirectPolicy, QStringLiteral("user_select")),
                                  policy(Policy::USBRedirectionFilterPolicy, QStringLiteral("-1,0x046D,-1,-1,1")),
                                  policy(Policy::SoundRedirectionPolicy, QStringLiteral("1")),
                                  policy(Policy::DirectoryRedirectTechnologyPolicy, QStringLiteral(" webdav ")),
                                  policy(Policy::SessionOnLockPolicy, QStringLiteral(" 1"))};
    v->connectionInfo.transportParams.width = QStringLiteral("-1");
    v->connectionInfo.transportParams.height = QStringLiteral("abc");
    v->connectionInfo.transportParams.domain = QStringLiteral("CORP");
    ASSERT_TRUE(prepare(*v));

    ASSERT_EQ(v->arguments.size(), 3);
    EXPECT_EQ(v->arguments.mid(1), (QStringList{"--lang=ru", "--debug"}));
    // The command line names the parameter file only: nothing sealed, nothing secret.
    EXPECT_EQ(v->arguments.at(0), v->parameterFile);
    EXPECT_TRUE(v->parameterFile.startsWith(tempPath() + QLatin1Char('/'))) << v->parameterFile.toStdString();
    EXPECT_EQ(v->logArguments, v->arguments);
    EXPECT_TRUE(v->unencryptedLogArguments.isEmpty());
    EXPECT_EQ(v->logFileData, QByteArray("kstv_viewer_data=*****\n"));
    expectGolden(QStringLiteral("rdp-url-7.0.txt"), v->unencryptedFileData);

    const QUrl url = openedUrl(v->arguments);
    QFile file(v->parameterFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), v->fileData);
    expectGolden(QStringLiteral("rdp-url-7.0.opened.txt"), url.toString(QUrl::FullyEncoded).toUtf8() + '\n');
    expectSealedGolden(QStringLiteral("rdp-7.0.kvd"), v->fileData, QStringLiteral("rdp-url-7.0.opened.txt"),
                       [](const QByteArray &file) {
                           const QByteArray text = openParameterFile(file);
                           return text.isEmpty() ? QByteArray() : text + '\n';
                       });
    EXPECT_EQ(url.scheme(), QStringLiteral("rdp"));
    EXPECT_EQ(url.userName(), QStringLiteral("alice"));
    EXPECT_EQ(url.password(), QString());
    EXPECT_EQ(url.host(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(url.port(), 3389);
    EXPECT_EQ(Settings::decodeStoredPassword(item(url, "pwd"), Settings::serverKeyText(kServerId)),
              QStringLiteral("pa ss&word"));
    EXPECT_EQ(Settings::decodeStoredPassword(item(url, "reconnectToken"), Settings::serverKeyText(kServerId)),
              QStringLiteral("rtok"));
    EXPECT_EQ(item(url, "workplaceName"), QStringLiteral("Desk & Co = #1"));
    EXPECT_EQ(item(url, "monitors_profile"), QStringLiteral("b64:") + QString::fromLatin1(QByteArray("Desk & Co = #1").toBase64()));
    // The logged plain form is the sent one with the secrets masked.
    const QUrl logged(QString::fromUtf8(v->unencryptedFileData.trimmed()));
    const Items sent = items(url);
    const Items shown = items(logged);
    ASSERT_EQ(sent.size(), shown.size());
    for (int i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent.at(i).first, shown.at(i).first);
        const bool secret = QStringList{"pwd", "reconnectToken", "gusid", "ursi"}.contains(sent.at(i).first);
        EXPECT_EQ(shown.at(i).second, secret ? QStringLiteral("*****") : sent.at(i).second) << sent.at(i).first.toStdString();
    }
    EXPECT_FALSE(v->unencryptedFileData.contains("blowfish"));
}

// Every value reaches the viewer as it was given: the viewer decodes each item
// once, so "%2B" in a gateway token must stay "%2B", and "&", "=", "+", "%"
// and non-ASCII text stay inside their value.
TEST_F(KestravonRdpUrl, ValuesArriveUnchanged)
{
    const QString values[] = {
        QStringLiteral("wss://gw.example/ws?token=ab%2Bc%2F%3D%3D"),
        QStringLiteral("a+b c"),
        QStringLiteral("x&y=z"),
        QStringLiteral("100% & %zz %4"),
        QStringLiteral("Рабочее место №1 €"),
        QStringLiteral("#frag?q;p/:,@"),
    };
    for (const QString &value : values) {
        SCOPED_TRACE(value.toStdString());
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0"));
        v->connectionInfo.proxy = value;
        v->workplaceName = value;
        v->correlationId = value;
        v->connectionInfo.transportParams.domain = value;
        v->connectionInfo.transportParams.username = value;
        ASSERT_TRUE(prepare(*v));
        const QUrl url = openedUrl(v->arguments);
        ASSERT_TRUE(url.isValid()) << url.errorString().toStdString();
        EXPECT_EQ(item(url, "proxyWS"), value);
        EXPECT_EQ(item(url, "/t"), value);
        EXPECT_EQ(item(url, "workplaceName"), value);
        EXPECT_EQ(item(url, "/correlation-id"), value);
        EXPECT_EQ(item(url, "/d"), value);
        EXPECT_EQ(url.userName(QUrl::FullyDecoded), value);
        EXPECT_EQ(url.host(), QStringLiteral("10.0.0.5"));
        // The logged form reads back the same, the gateway URL masked.
        const QUrl logged(QString::fromUtf8(v->unencryptedFileData.trimmed()));
        EXPECT_EQ(QUrlQuery(logged).queryItemValue(QStringLiteral("/t"), QUrl::FullyDecoded), value);
        EXPECT_EQ(QUrlQuery(logged).queryItemValue(QStringLiteral("proxyWS"), QUrl::FullyDecoded),
                  maskUrlForLog(value));
    }
}

TEST_F(KestravonRdpUrl, ItemsByViewerVersion)
{
    struct Case
    {
        const char *version;
        bool sealed;
        QStringList expectedKeys;
    };
    // Broker 4.0: no policy applies, the transport flags decide.
    const Case cases[] = {
        {"", false, {"/clipboard", "/t", "/cert-deny", "/sound", "/microphone", "/compression-level"}},
        {"1.8", false, {"server_id", "/clipboard", "/t", "/cert-deny", "/sound", "/microphone", "/compression-level"}},
        {"1.9", false,
         {"server_id", "/clipboard", "/t", "/cert", "/sound", "/microphone", "/compression-level", "gusid", "ursi",
          "/server-name"}},
        {"1.10", false,
         {"server_id", "/clipboard", "/t", "/cert", "/sound", "/microphone", "/compression-level", "gusid", "ursi",
          "workplaceID", "enable-camera", "camera-resolutions", "/server-name"}},
        {"6.1", false,
         {"server_id", "reconnectUrl", "/clipboard", "/t", "/cert", "/sound", "/microphone", "/compression-level",
          "gusid", "ursi", "workplaceID", "enable-camera", "camera-resolutions", "/server-name", "sslVerify",
          "reconnectionAttempts"}},
        {"7.0", true,
         {"server_id", "reconnectToken", "reconnectUrl", "pwd", "/clipboard", "/t", "/cert", "/sound", "/microphone",
          "/compression-level", "gusid", "ursi", "kstvBusId", "workplaceID", "enable-camera", "camera-resolutions",
          "/server-name", "sslVerify", "reconnectionAttempts"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        LogFile::instance().mark();
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QString::fromLatin1(c.version), QStringLiteral("4.0"));
        v->gusid = QStringLiteral("G");
        v->ursi = QStringLiteral("U");
        v->workplaceId = QStringLiteral("wp");
        v->serverUrl.clear();
        v->connectionInfo.reconnectToken = QStringLiteral("rtok");
        ASSERT_TRUE(prepare(*v));
        const QUrl url = c.sealed ? openedUrl(v->arguments) : QUrl(v->arguments.value(0));
        EXPECT_EQ(keys(url), c.expectedKeys);
        // Unsealed forms never carry a secret: not as an item, not as the URL password.
        EXPECT_EQ(url.password(), QString());
        EXPECT_EQ(c.sealed, !v->unencryptedFileData.isEmpty());
        EXPECT_EQ(c.sealed, !v->parameterFile.isEmpty());
        if (!c.sealed) {
            EXPECT_FALSE(v->arguments.join(' ').contains(QLatin1String("blowfish")));
            EXPECT_FALSE(v->arguments.join(' ').contains(QLatin1String("pa%20ss")));
            EXPECT_EQ(logLines(QStringLiteral("credentials are not passed")).size(), 1);
            // The log form differs only in the session ids.
            const Items sent = items(url);
            const Items shown = items(QUrl(v->logArguments.value(0)));
            ASSERT_EQ(sent.size(), shown.size());
            for (int i = 0; i < sent.size(); ++i) {
                const bool id = sent.at(i).first == QLatin1String("gusid") || sent.at(i).first == QLatin1String("ursi");
                EXPECT_EQ(shown.at(i).second, id ? QStringLiteral("*****") : sent.at(i).second);
            }
        }
        if (!c.sealed)
            EXPECT_TRUE(v->arguments.at(0).startsWith(QLatin1String("rdp://alice@10.0.0.5:3389?")));
    }
}

TEST_F(KestravonRdpUrl, CredentialRules)
{
    // A transport token replaces the password, also after a smart-card sign-in.
    {
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0"));
        v->connectionInfo.ssa.transport_token = QStringLiteral("ttok");
        v->smartcardName = QStringLiteral("card");
        v->pin = QStringLiteral("1234");
        ASSERT_TRUE(prepare(*v));
        const QUrl url = openedUrl(v->arguments);
        EXPECT_EQ(Settings::decodeStoredPassword(item(url, "pwd"), Settings::serverKeyText(kServerId)), QStringLiteral("ttok"));
        EXPECT_FALSE(keys(url).contains(QStringLiteral("/smartcard-logon:pin")));
    }
    // Kerberos from 6.1: no password at all, but the Kerberos items.
    {
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0"));
        v->kerberos = true;
        ASSERT_TRUE(prepare(*v));
        const QUrl url = openedUrl(v->arguments);
        EXPECT_FALSE(keys(url).contains(QStringLiteral("pwd")));
        EXPECT_EQ(url.password(), QString());
        EXPECT_EQ(keys(url).mid(1, 2), (QStringList{"/auth-pkg-list", "+remoteGuard"}));
        EXPECT_EQ(item(url, "/auth-pkg-list"), QStringLiteral("kerberos"));
    }
    // Smart card allowed by policy on a 7.0 viewer: the sealed PIN.
    {
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0"));
        v->smartcardName = QStringLiteral("card");
        v->pin = QStringLiteral("1234");
        ASSERT_TRUE(prepare(*v));
        const QUrl url = openedUrl(v->arguments);
        EXPECT_EQ(Settings::decodeStoredPassword(item(url, "/smartcard-logon:pin"), Settings::serverKeyText(kServerId)),
                  QStringLiteral("1234"));
        EXPECT_TRUE(keys(url).contains(QStringLiteral("/smartcard")));
        EXPECT_TRUE(v->unencryptedFileData.contains("smartcard-logon:pin=*****"));
    }
    // Smart card refused by policy: a warning and no credentials item.
    {
        LogFile::instance().mark();
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0"));
        v->connectionInfo.policies = {policy(Policy::ClientSmartCardRedirectEnabledPolicy, QStringLiteral("0"))};
        v->smartcardName = QStringLiteral("card");
        v->pin = QStringLiteral("1234");
        ASSERT_TRUE(prepare(*v));
        const QUrl url = openedUrl(v->arguments);
        EXPECT_FALSE(keys(url).contains(QStringLiteral("/smartcard-logon:pin")));
        EXPECT_FALSE(keys(url).contains(QStringLiteral("/smartcard")));
        EXPECT_EQ(logLines(QStringLiteral("Smartcard redirection disabled by policy")).size(), 1) << logText().toStdString();
    }
    // Legacy smart-card forms carry no value; the PIN is not passed unsealed.
    {
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QString(), QStringLiteral("4.0"));
        v->smartcardName = QStringLiteral("card");
        v->pin = QStringLiteral("1234");
        v->connectionInfo.transportParams.redirectSmartcards = true;
        v->connectionInfo.transportParams.smartcardString = QStringLiteral("Rutoken");
        ASSERT_TRUE(prepare(*v));
        EXPECT_TRUE(v->arguments.at(0).contains(QLatin1String("?/smartcard-logon&+password-is-pin&/clipboard="))) << v->arguments.at(0).toStdString();
        EXPECT_FALSE(v->arguments.at(0).contains(QLatin1String("1234")));
    }
}

TEST_F(KestravonRdpUrl, PolicyItemsAndScreens)
{
    struct Case
    {
        const char *name;
        QString version;
        QList<KestravonRestApi_4_3_0_policies> policies;
        int screens;
        Items expected;  // items after "/t" and the certificate item, up to "/d"
    };
    const Case cases[] = {
        {"defaults, one screen, viewer 1.10", QStringLiteral("1.10"), {}, 1,
         {{"/smartcard", ""}, {"enable-drives", "0"}, {"enable-printer", "0"}, {"+compression", ""},
          {"/compression-level", "1"}, {"+themes", ""}, {"+wallpaper", ""}, {"enable-multimon", "0"}, {"/bpp", "16"}}},
        {"multimon with two screens, legacy viewer", QStringLiteral("1.8"),
         {policy(Policy::MultipleMonitorsPolicy, QStringLiteral("1")),
          policy(Policy::CompressionPolicy, QStringLiteral("disabled")),
          policy(Policy::PrinterRedirectPolicy, QStringLiteral("all")),
          policy(Policy::DirectoryRedirectPolicy, QStringLiteral("enabled")),
          policy(Policy::ColorDepthPolicy, QStringLiteral("24bit"))},
         2,
         {{"/smartcard", ""}, {"/drive", "media,/media"}, {"/home-drive", ""}, {"/printer", ""}, {"-compression", ""},
          {"+themes", ""}, {"+wallpaper", ""}, {"/multimon", ""}, {"/bpp", "24"}}},
        {"multimon 1 with one screen becomes 0", QStringLiteral("1.10"),
         {policy(Policy::MultipleMonitorsPolicy, QStringLiteral("1")),
          policy(Policy::WallpaperShowPolicy, QStringLiteral("disabled")),
          policy(Policy::CompressionLevelPolicy, QStringLiteral("2"))},
         1,
         {{"/smartcard", ""}, {"enable-drives", "0"}, {"enable-printer", "0"}, {"+compression", ""},
          {"/compression-level", "2"}, {"-themes", ""}, {"-wallpaper", ""}, {"enable-multimon", "0"}, {"/bpp", "16"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env.screenCount = c.screens;
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(c.version);
        v->connectionInfo.policies = c.policies;
        v->connectionInfo.transportParams.domain = QStringLiteral("CORP");
        ASSERT_TRUE(prepare(*v));
        const Items all = items(QUrl(v->arguments.at(0)));
        int from = -1, to = -1;
        for (int i = 0; i < all.size(); ++i) {
            if (all.at(i).first.startsWith(QLatin1String("/cert")))
                from = i + 1;
            if (all.at(i).first == QLatin1String("/d"))
                to = i;
        }
        ASSERT_GT(from, 0);
        ASSERT_GT(to, from);
        Items expected;
        for (const auto &e : c.expected)
            expected << e;
        EXPECT_EQ(all.mid(from, to - from), expected);
    }
}

TEST_F(KestravonRdpUrl, RdsAndQovlForms)
{
    for (const char *version : {"1.8", "7.0"}) {
        SCOPED_TRACE(version);
        std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QString::fromLatin1(version), QStringLiteral("4.0"),
                                                              QStringLiteral("RDSTransport"));
        auto &tp = v->connectionInfo.transportParams;
        tp.remotefx_mode = true;
        tp.security_protocol = QStringLiteral("tls");
        tp.loadbalanceinfo = QStringLiteral("lb");
        tp.rds_gateway = QStringLiteral("gw");
        tp.remote_app_alias = QStringLiteral("calc");
        tp.redirectPrinters = true;
        ASSERT_TRUE(prepare(*v));
        const bool sealed = QByteArray(version) == "7.0";
        const QUrl url = sealed ? openedUrl(v->arguments) : QUrl(v->arguments.at(0));
        EXPECT_TRUE(keys(url).contains(QStringLiteral("/rfx")));
        EXPECT_EQ(item(url, "/sec"), QStringLiteral("tls"));
        EXPECT_EQ(item(url, "/load-balance-info"), QStringLiteral("lb"));
        EXPECT_EQ(item(url, sealed ? "/gateway:g" : "/g"), QStringLiteral("gw"));
        EXPECT_EQ(item(url, sealed ? "/app:program" : "/app"), QStringLiteral("||calc"));
        EXPECT_TRUE(keys(url).contains(QStringLiteral("/printer")));
    }
    // The default certificate item follows the user's choice.
    env.ignoreSslErrors = true;
    std::unique_ptr<RemoteViewerKestravonRDP> v = makeRdp(QStringLiteral("7.0"));
    ASSERT_TRUE(prepare(*v));
    const QUrl url = openedUrl(v->arguments);
    EXPECT_EQ(item(url, "/cert"), QStringLiteral("ignore"));
    EXPECT_EQ(item(url, "sslVerify"), QStringLiteral("0"));
    const QStringList before = v->arguments;
    EXPECT_TRUE(prepare(*v));
    EXPECT_EQ(v->arguments, before);
}
