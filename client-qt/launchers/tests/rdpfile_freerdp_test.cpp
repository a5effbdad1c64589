// The written ".rdp" files read back by FreeRDP's own .rdp file parser
// (libfreerdp-client3), the golden files included.
#include "launchertesting_support.h"
#include "launchers/remoteviewermstsc.h"

#include <QFile>

#include <freerdp/client/file.h>
#include <freerdp/settings.h>

#include <memory>

using namespace launchertesting;
using Policy = KestravonRestApi_4_3_0_policies;

namespace {

struct Parsed
{
    bool ok = false;
    QString host, user, domain, gateway, program, appName;
    unsigned port = 0, width = 0, height = 0, depth = 0, authLevel = 0;
    bool fullscreen = false, remoteApp = false;
};

Parsed parseWithFreeRdp(const QString &path)
{
    Parsed p;
    rdpFile *file = freerdp_client_rdp_file_new();
    rdpSettings *settings = freerdp_settings_new(0);
    if (file && settings && freerdp_client_parse_rdp_file(file, QFile::encodeName(path).constData())
        && freerdp_client_populate_settings_from_rdp_file(file, settings)) {
        auto str = [settings](FreeRDP_Settings_Keys_String key) {
            const char *s = freerdp_settings_get_string(settings, key);
            return QString::fromUtf8(s ? s : "");
        };
        p.ok = true;
        p.host = str(FreeRDP_ServerHostname);
        p.user = str(FreeRDP_Username);
        p.domain = str(FreeRDP_Domain);
        p.gateway = str(FreeRDP_GatewayHostname);
        p.program = str(FreeRDP_RemoteApplicationProgram);
        p.port = freerdp_settings_get_uint32(settings, FreeRDP_ServerPort);
        p.width = freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth);
        p.depth = freerdp_settings_get_uint32(settings, FreeRDP_ColorDepth);
        p.authLevel = freerdp_settings_get_uint32(settings, FreeRDP_AuthenticationLevel);
        p.fullscreen = freerdp_settings_get_bool(settings, FreeRDP_Fullscreen);
        p.remoteApp = freerdp_settings_get_bool(settings, FreeRDP_RemoteApplicationMode);
    }
    freerdp_settings_free(settings);
    freerdp_client_rdp_file_free(file);
    return p;
}

} // namespace

class RdpFileByFreeRdp : public LauncherTest {};

TEST_F(RdpFileByFreeRdp, WrittenFilesParse)
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("10.0.0.5");
    info.port = QStringLiteral("3390");
    info.transport = QStringLiteral("RDSTransport");
    info.policies = {policy(Policy::ColorDepthPolicy, QStringLiteral("24bit"))};
    auto &tp = info.transportParams;
    tp.fullScreen = true;
    tp.width = QStringLiteral("1280");
    tp.height = QStringLiteral("720");
    tp.username = QStringLiteral("alice");
    tp.domain = QStringLiteral("CORP");
    tp.password = QStringLiteral("s3cret");
    tp.rds_gateway = QStringLiteral("gw.example");
    tp.remote_app_alias = QStringLiteral("calc");
    std::unique_ptr<RemoteViewerMSTSC> v(RemoteViewerMSTSC::create(info, QStringLiteral("7.0.1")));
    v->workplaceName = QStringLiteral("Desk 1");
    ASSERT_TRUE(prepare(*v));

    const Parsed p = parseWithFreeRdp(v->parameterFile);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.host, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(p.port, 3390u);
    EXPECT_EQ(p.user, QStringLiteral("alice"));
    EXPECT_EQ(p.domain, QStringLiteral("CORP"));
    EXPECT_EQ(p.width, 1280u);
    EXPECT_EQ(p.depth, 24u);
    EXPECT_TRUE(p.fullscreen);
    EXPECT_EQ(p.gateway, QStringLiteral("gw.example"));
    EXPECT_TRUE(p.remoteApp);
    EXPECT_EQ(p.program, QStringLiteral("||calc"));
    EXPECT_EQ(p.authLevel, 2u);
}

TEST_F(RdpFileByFreeRdp, GoldenFilesParse)
{
    for (const char *name : {"mstsc-flags.rdp", "mstsc-policies.rdp", "mstsc-ignore-certificates.rdp"}) {
        SCOPED_TRACE(name);
        const Parsed p = parseWithFreeRdp(
            QString::fromStdString(testkit::sourcePath(std::string("client-qt/launchers/tests/golden/") + name)));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.host, QStringLiteral("10.0.0.5"));
        EXPECT_EQ(p.authLevel, QByteArray(name) == "mstsc-ignore-certificates.rdp" ? 0u : 2u);
    }
}
