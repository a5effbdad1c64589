// The start source as the viewer examines it: sealed sources made by the
// client's real launchers (and their golden files) are taken, with the
// settings map checked key by key; a source edited after sealing, an
// unsealed URL and a foreign file are not.
#include "launchers/tests/launchertesting_support.h"

#include "application/viewerapplication.h"
#include "launchers/paramscipher.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

using namespace launchertesting;
using StartParams = ViewerApplication::StartParams;

namespace {

const QString kServerId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// The golden parameter text read by hand, line by line: group -> key -> value.
SettingsMap expectedMap(const QByteArray &text)
{
    SettingsMap map;
    QString group;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith('[')) {
            group = line.mid(1, line.size() - 2);
            map[group][QString()] = QString();
        } else if (line.contains('=')) {
            map[group][line.section('=', 0, 0)] = line.section('=', 1);
        }
    }
    return map;
}

void expectSameKeys(const SettingsMap &actual, const SettingsMap &expected, const QString &file)
{
    for (auto g = expected.constBegin(); g != expected.constEnd(); ++g) {
        for (auto k = g->constBegin(); k != g->constEnd(); ++k)
            EXPECT_EQ(actual.value(g.key()).value(k.key()), k.value()) << (g.key() + "/" + k.key()).toStdString();
    }
    // Nothing beyond the written keys, but the file's own path.
    for (auto g = actual.constBegin(); g != actual.constEnd(); ++g) {
        for (auto k = g->constBegin(); k != g->constEnd(); ++k) {
            const std::string where = (g.key() + "/" + k.key()).toStdString();
            if (g.key() == "virt-viewer" && k.key() == "url") {
                EXPECT_EQ(k.value(), file);
            } else if (!(g.key() == "virt-viewer" && k.key() == "type")
                       && !(g.key() == "kestravon" && k.key() == "transportName")) {
                EXPECT_TRUE(expected.value(g.key()).contains(k.key())) << where;
            }
        }
    }
}

std::unique_ptr<RemoteViewerKestravonSPICE> makeSpice(const QString &transport, const QString &transportName)
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("spice.example");
    info.port = QStringLiteral("5900");
    info.transport = transport;
    info.transportParams.connectionPassword = QStringLiteral("ticket-pw");
    info.transportParams.tlsPort = 5901;
    std::unique_ptr<RemoteViewerKestravonSPICE> v(RemoteViewerKestravonSPICE::create(info, "7.0.1"));
    v->versionText = QStringLiteral("7.0.2.26257");
    v->serverUuid = kServerId;
    v->userName = QStringLiteral("alice");
    v->password = QStringLiteral("wp-secret");
    v->workplaceName = QStringLiteral("Desk 1");
    v->transportName = transportName;
    return v;
}

std::unique_ptr<RemoteViewerKestravonRDP> makeRdp()
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("10.0.0.5");
    info.port = QStringLiteral("3389");
    info.transport = QStringLiteral("RDPTransport");
    info.transportParams.username = QStringLiteral("alice");
    info.transportParams.password = QStringLiteral("pa ss&word");
    std::unique_ptr<RemoteViewerKestravonRDP> v(RemoteViewerKestravonRDP::create(info, "7.0.1"));
    v->versionText = QStringLiteral("7.0.2.26257");
    v->serverUuid = kServerId;
    v->workplaceName = QStringLiteral("Desk & Co");
    return v;
}

// The sealed RDP URL as a "kstv://" source: the token of the launcher's
// golden parameter file.
QString goldenSealedRdpUrl()
{
    return "kstv://viewer?data=" + QString::fromUtf8(golden("rdp-7.0.kvd").mid(17)).trimmed();
}

class StartSources : public LauncherTest {
protected:
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = tempPath() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
};

} // namespace

TEST_F(StartSources, GoldenSealedSpiceFileOpensKeyByKey)
{
    const QString path = write("spice.kvd", golden("spice-7.0.kvd"));
    StartParams p;
    p.detectFromSource(path);
    EXPECT_TRUE(p.sealed);
    EXPECT_FALSE(p.decryptionError);
    EXPECT_EQ(p.kind, StartParams::LocalFile);
    EXPECT_EQ(p.type, SESSION_ORVA);
    expectSameKeys(p.settings, expectedMap(golden("spice-7.0.kvd.opened")), path);
    EXPECT_EQ(p.settings.value("virt-viewer").value("password"), "ticket-pw");
    EXPECT_EQ(p.settings.value("kestravon").value("server-id"), kServerId);
    // The opened text asks for the file to go.
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(StartSources, GoldenSealedRdpUrl)
{
    StartParams p;
    p.detectFromSource(goldenSealedRdpUrl());
    EXPECT_TRUE(p.sealed);
    EXPECT_FALSE(p.decryptionError);
    EXPECT_EQ(p.kind, StartParams::Url);
    EXPECT_EQ(p.type, SESSION_RDP);
    EXPECT_EQ(p.resolvedSource, QString::fromUtf8(golden("rdp-url-7.0.opened.txt")).trimmed());
    EXPECT_TRUE(p.settings.isEmpty());
}

TEST_F(StartSources, TheLaunchersOwnSourcesAreTaken)
{
    struct Case { const char *name; QString transport; QString transportName; SESSION_TYPE type; QString typeKey; };
    const Case cases[] = {
        {"SPICE workplace", "KSTVSPICETransport", "SPICE", SESSION_SPICE, "spice"},
        {"Orva workplace", "ORVATransport", "Orva", SESSION_ORVA, "orva"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(c.transport, c.transportName);
        ASSERT_TRUE(v->prepare()) << c.name;
        ASSERT_TRUE(v->parameterFile.endsWith(".kvd")) << c.name;
        const QByteArray sealedText = v->fileData;
        StartParams p;
        p.detectFromSource(v->parameterFile);
        EXPECT_TRUE(p.sealed) << c.name;
        EXPECT_FALSE(p.decryptionError) << c.name;
        EXPECT_EQ(p.type, c.type) << c.name;
        const ParamsCipher::Result opened =
            ParamsCipher::decrypt(sealedText.mid(17, sealedText.size() - 18));
        ASSERT_EQ(opened.error, QString());
        expectSameKeys(p.settings, expectedMap(opened.data), v->parameterFile);
        EXPECT_EQ(p.settings.value("virt-viewer").value("type"), c.typeKey) << c.name;
        EXPECT_EQ(p.settings.value("kestravon").value("transportName"), c.transportName) << c.name;
        EXPECT_FALSE(QFileInfo::exists(v->parameterFile)) << c.name << ": deleted after reading";
    }

    // The RDP launcher seals its URL into a parameter file too; the file
    // goes once read although a URL cannot ask for that.
    std::unique_ptr<RemoteViewerKestravonRDP> rdp = makeRdp();
    ASSERT_TRUE(rdp->prepare());
    ASSERT_TRUE(rdp->parameterFile.endsWith(".kvd"));
    EXPECT_EQ(rdp->arguments.value(0), rdp->parameterFile);
    const QByteArray rdpFile = rdp->fileData;
    ASSERT_TRUE(rdpFile.startsWith("kstv_viewer_data="));
    StartParams p;
    p.detectFromSource(rdp->parameterFile);
    EXPECT_TRUE(p.sealed);
    EXPECT_FALSE(p.decryptionError);
    EXPECT_EQ(p.type, SESSION_RDP);
    EXPECT_EQ(p.kind, StartParams::LocalFile);
    EXPECT_FALSE(QFileInfo::exists(rdp->parameterFile)) << "deleted after reading";
    const QString kstv = "kstv://viewer?data=" + QString::fromUtf8(rdpFile.mid(17).trimmed());
    const QUrl url(p.resolvedSource);
    EXPECT_EQ(url.scheme(), "rdp");
    EXPECT_EQ(url.host(), "10.0.0.5");
    EXPECT_EQ(QUrlQuery(url).queryItemValue("workplaceName", QUrl::FullyDecoded), "Desk & Co");
    EXPECT_EQ(QUrlQuery(url).queryItemValue("server_id"), kServerId);

    // The same URL in a sealed parameter file, and as a whole sealed URL
    // there: the form that keeps it off the command line.
    const QString token = QUrlQuery(QUrl(kstv)).queryItemValue("data", QUrl::FullyDecoded);
    for (const QString &value : {token, kstv}) {
        StartParams f;
        const QString path = write("rdp.kvd", "kstv_viewer_data=" + value.toUtf8() + "\n");
        f.detectFromSource(path);
        EXPECT_TRUE(f.sealed);
        EXPECT_FALSE(f.decryptionError);
        EXPECT_EQ(f.type, SESSION_RDP);
        EXPECT_EQ(f.resolvedSource, p.resolvedSource);
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    StartParams u;
    u.detectFromSource(kstv);
    EXPECT_EQ(u.type, SESSION_RDP);
    EXPECT_EQ(u.resolvedSource, p.resolvedSource);
}

TEST_F(StartSources, GoldenSealedRdpFileOpensAndGoes)
{
    const QString path = write("golden-rdp.kvd", golden("rdp-7.0.kvd"));
    StartParams p;
    p.detectFromSource(path);
    EXPECT_TRUE(p.sealed);
    EXPECT_FALSE(p.decryptionError);
    EXPECT_EQ(p.type, SESSION_RDP);
    EXPECT_EQ(p.resolvedSource, QString::fromUtf8(golden("rdp-url-7.0.opened.txt")).trimmed());
    EXPECT_FALSE(QFileInfo::exists(path));

    // A file that does not open stays where it is: nothing of it was used.
    const QByteArray file = golden("rdp-7.0.kvd");
    QByteArray edited = file;
    edited[file.size() / 2] = edited.at(file.size() / 2) == 'A' ? 'B' : 'A';
    const QString bad = write("edited-rdp.kvd", edited);
    StartParams q;
    q.detectFromSource(bad);
    EXPECT_TRUE(q.decryptionError);
    EXPECT_TRUE(QFileInfo::exists(bad));
}

TEST_F(StartSources, RefusedSources)
{
    const QByteArray file = golden("spice-7.0.kvd");
    const QByteArray token = file.mid(17, file.size() - 18);
    QByteArray edited = token;
    edited[token.size() / 2] = edited.at(token.size() / 2) == 'A' ? 'B' : 'A';
    const QString kstv = goldenSealedRdpUrl();
    QString editedUrl = kstv;
    editedUrl[kstv.size() - 20] = editedUrl.at(kstv.size() - 20) == 'A' ? QChar('B') : QChar('A');

    struct Case { const char *name; QString source; bool sealed; bool error; SESSION_TYPE type; };
    const Case cases[] = {
        {"sealed file edited after sealing", write("edited.kvd", "kstv_viewer_data=" + edited + "\n"), true, true,
         SESSION_UNKNOWN},
        {"sealed URL edited after sealing", editedUrl, true, true, SESSION_UNKNOWN},
        {"sealed URL without data", "kstv://viewer?x=1", true, true, SESSION_UNKNOWN},
        {"unsealed RDP URL", "rdp://alice@10.0.0.5:3389", false, false, SESSION_RDP},
        {"unsealed SPICE URL", "spice://h:5900", false, false, SESSION_SPICE},
        {"plain parameter file", write("plain.vv", golden("spice-1.11.vv")), false, false, SESSION_ORVA},
        {"foreign file", write("foreign.txt", QByteArray("\x7f" "ELF\x02\x01\x01", 7)), false, false, SESSION_UNKNOWN},
        {"upper-case scheme is a path", "KSTV://viewer?data=" + QString::fromUtf8(token), false, false,
         SESSION_UNKNOWN},
        {"another URL", "https://example.org/x", false, false, SESSION_UNKNOWN},
        {"no source", "", false, false, SESSION_UNKNOWN},
        {"absurdly large file",
         write("huge.kvd", "kstv_viewer_data=" + token + "\n" + QByteArray(int(StartParams::MaxParameterBytes), '#')),
         false, false, SESSION_UNKNOWN},
    };
    for (const Case &c : cases) {
        LogFile::instance().mark();
        StartParams p;
        p.detectFromSource(c.source);
        EXPECT_EQ(p.sealed, c.sealed) << c.name;
        EXPECT_EQ(p.decryptionError, c.error) << c.name;
        EXPECT_EQ(p.type, c.type) << c.name;
        EXPECT_EQ(logLines("Decryption error: ").size(), c.error ? 1 : 0) << c.name << logText().toStdString();
    }
    // A plain file that asks to go goes, refused or not.
    EXPECT_FALSE(QFileInfo::exists(tempPath() + "/plain.vv"));

    // A sealed URL whose text is no URL and names no file: sealed, of no type.
    StartParams odd;
    odd.detectFromSource("kstv://viewer?data=" + QString::fromLatin1(ParamsCipher::encrypt("/no/such/file")));
    EXPECT_TRUE(odd.sealed);
    EXPECT_FALSE(odd.decryptionError);
    EXPECT_EQ(odd.type, SESSION_UNKNOWN);
}

TEST_F(StartSources, SessionTypeFromTypeOrTransportName)
{
    struct Case { const char *text; SESSION_TYPE type; };
    const Case cases[] = {
        {"[virt-viewer]\ntype=spice\n", SESSION_SPICE},
        {"[virt-viewer]\ntype=Orva\n", SESSION_ORVA},
        {"[kestravon]\ntransportName=ORVA over TLS\n", SESSION_ORVA},
        {"[virt-viewer]\ntype=spice\n[kestravon]\ntransportName=orva\n", SESSION_ORVA},
        {"[kestravon]\ntransportName=My SPICE\n", SESSION_SPICE},
        {"[virt-viewer]\ntype=vnc\n", SESSION_UNKNOWN},
    };
    for (const Case &c : cases) {
        StartParams p;
        p.detectFromData("kstv_viewer_data=" + ParamsCipher::encrypt(c.text) + "\n");
        EXPECT_TRUE(p.sealed) << c.text;
        EXPECT_EQ(p.type, c.type) << c.text;
        EXPECT_EQ(p.kind, StartParams::Data);
        EXPECT_TRUE(p.settings.value("virt-viewer").contains("type")) << c.text;
    }
}
