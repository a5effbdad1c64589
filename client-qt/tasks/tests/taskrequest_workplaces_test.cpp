// The workplace list: both reply formats, the keys each takes, help URLs,
// the sign-in headers and a refused list.
#include "taskrequesttesting.h"

#include "tasks/taskrequestworkplaces.h"

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

QJsonObject workplace(const QString &id, const QJsonObject &extra = {})
{
    QJsonObject w{{"id", id},
                  {"name", "Desk " + id},
                  {"img_id", "img-" + id},
                  {"img_url", "/img/" + id},
                  {"help_url", ""},
                  {"autorun", true},
                  {"maintenance", true},
                  {"in_use", true},
                  {"to_be_replaced", true},
                  {"to_be_replaced_text", "soon"},
                  {"comments", "c"},
                  {"published_name", "Published"},
                  {"viewer_connected", true},
                  {"allowed_show_pool", false},
                  {"text_error", "broken"},
                  {"workplace_restart_allowed", true},
                  {"api_version", "7.0"},
                  {"group", QJsonObject{{"id", "g1"}, {"name", "Group"}, {"priority", 3}, {"comments", "gc"},
                                        {"img_id", "gi"}, {"img_url", "/g"}}},
                  {"transports", QJsonArray{QJsonObject{{"id", "t1"}, {"name", "SPICE"}, {"type", "KSTVSPICE"}},
                                            QJsonObject{{"id", "t2"}, {"name", "RDP"}, {"type", "RDP"}},
                                            QJsonObject{{"id", "t3"}, {"name", "Web"}, {"type", "WSTRDP"}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        w.insert(it.key(), it.value());
    return w;
}

class Workplaces : public RequestTest {
protected:
    QList<WorkplaceInfo> fetch(const QString &apiVersion, const QString &path, const QJsonValue &body,
                               int expected = 1)
    {
        emu().route("GET", path).reply(200, body);
        TaskRequestWorkplaces task({apiVersion, emu().url(), QStringLiteral("tok"), QString(), QString()});
        EXPECT_EQ(run(task), expected);
        return task.workplaces();
    }
};

TEST_F(Workplaces, ArrayFormatTakesEveryKey)
{
    const auto list = fetch("7.0", "/api/client/v7.0/servicesList", QJsonArray{workplace("w1")});
    ASSERT_EQ(list.size(), 1);
    const WorkplaceInfo &w = list.first();
    EXPECT_EQ(w.id, "w1");
    EXPECT_EQ(w.name, "Desk w1");
    EXPECT_EQ(w.publishedName, "Published");
    EXPECT_TRUE(w.viewerConnected);
    EXPECT_FALSE(w.allowedShowPool);
    EXPECT_EQ(w.textError, "broken");
    EXPECT_TRUE(w.restartAllowed);
    EXPECT_EQ(w.apiVersion, "7.0");
    EXPECT_TRUE(w.autorun && w.maintenance && w.inUse && w.toBeReplaced);
    EXPECT_EQ(w.group.id(), "g1");
    EXPECT_EQ(w.group.priority(), 3);
    EXPECT_EQ(w.group.imgUrl(), "/g");
    ASSERT_EQ(w.transports.size(), 3);
    EXPECT_EQ(w.transports[0], WorkplaceTransport("t1", "SPICE", "KSTVSPICE"));
    EXPECT_EQ(w.transports[2].type(), "WSTRDP");
    EXPECT_EQ(logLines(QStringLiteral("Response to text: ")).size(), 1);
}

TEST_F(Workplaces, LegacyFormatKeepsDefaultsForNewerKeys)
{
    const auto list = fetch("4.2", "/rest/connection",
                            QJsonObject{{"result", QJsonArray{workplace("w1")}}, {"date", 1}});
    ASSERT_EQ(list.size(), 1);
    const WorkplaceInfo &w = list.first();
    EXPECT_TRUE(w.publishedName.isEmpty());
    EXPECT_FALSE(w.viewerConnected);
    EXPECT_TRUE(w.allowedShowPool);
    EXPECT_TRUE(w.textError.isEmpty());
    EXPECT_FALSE(w.restartAllowed);
    EXPECT_TRUE(w.apiVersion.isEmpty());
    EXPECT_TRUE(w.autorun && w.maintenance && w.inUse && w.toBeReplaced);
    EXPECT_EQ(w.toBeReplacedText, "soon");
    EXPECT_EQ(w.transports.size(), 3);
}

TEST_F(Workplaces, FormatChosenByVersion)
{
    struct Case { const char *version; const char *path; bool array; };
    const Case cases[] = {{"4.3", "/api/client/v1.2/servicesList", true},
                          {"4.3.0", "/api/client/v1.2/servicesList", true},
                          {"4.3.1", "/api/client/v1.2/servicesList", true},
                          {"5", "/api/client/v1.3/servicesList", true},
                          {"7.0", "/api/client/v7.0/servicesList", true},
                          {"4.2.9", "/rest/connection", false},
                          {"4.1.2", "/rest/connection", false},
                          {"", "/rest/connection", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        const QJsonArray array{workplace("a"), workplace("b")};
        const QJsonObject legacy{{"result", array}};
        EXPECT_EQ(fetch(c.version, c.path, c.array ? QJsonValue(array) : QJsonValue(legacy)).size(), 2);
        // The other shape does not parse, and nothing is returned.
        EXPECT_TRUE(fetch(c.version, c.path, c.array ? QJsonValue(legacy) : QJsonValue(array), 103).isEmpty());
    }
}

TEST_F(Workplaces, MissingOptionalKeysAndEmptyLists)
{
    QJsonObject bare{{"id", "w"}, {"name", "n"}, {"group", QJsonObject{{"id", "g"}, {"name", "G"}, {"priority", 0}}}};
    const auto list = fetch("7.0", "/api/client/v7.0/servicesList", QJsonArray{bare});
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list[0].transports.isEmpty());
    EXPECT_TRUE(list[0].allowedShowPool);

    EXPECT_TRUE(fetch("7.0", "/api/client/v7.0/servicesList", QJsonArray{}).isEmpty());
    EXPECT_TRUE(fetch("4.2", "/rest/connection", QJsonObject{{"result", QJsonArray{}}}).isEmpty());

    // One broken workplace spoils the list.
    QJsonObject noGroup{{"id", "x"}, {"name", "n"}};
    EXPECT_TRUE(fetch("7.0", "/api/client/v7.0/servicesList", QJsonArray{workplace("ok"), noGroup}, 103).isEmpty());
}

TEST_F(Workplaces, HelpUrlsWithoutSchemeAreLoggedAndKept)
{
    const QJsonArray array{workplace("a", {{"help_url", "help.example.com/page"}}),
                           workplace("b", {{"help_url", "https://help.example.com/b"}}),
                           workplace("c", {{"help_url", "mailto:help@example.com"}}),
                           workplace("d", {{"help_url", ""}})};
    const auto list = fetch("7.0", "/api/client/v7.0/servicesList", array);
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list[0].helpUrl, "help.example.com/page");
    const QStringList warnings = logLines(QStringLiteral("Invalid help URL ["));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Invalid help URL [help.example.com/page] for [a][Desk a]")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("[WARNING]")));
}

TEST_F(Workplaces, SignInHeadersAndRefusals)
{
    struct Case { const char *name; QString token; QString gusid; QString aggregator; };
    for (const Case &c : {Case{"all", "tok", "gus", "agg"}, Case{"empty token", "", "", ""}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", "/api/client/v7.0/servicesList").reply(200, "[]");
        TaskRequestWorkplaces task({"7.0", emu().url(), c.token, c.gusid, c.aggregator});
        ASSERT_EQ(run(task), 1);
        const auto request = onlyRequest(emu());
        EXPECT_TRUE(request.hasHeader("X-Auth-Token"));
        EXPECT_EQ(request.header("X-Auth-Token"), c.token);
        EXPECT_EQ(request.hasHeader("X-KSTV-GUSID"), !c.gusid.isEmpty());
        EXPECT_EQ(request.hasHeader("Last-Aggregator"), !c.aggregator.isEmpty());
    }

    emu().route("GET", "/api/client/v7.0/servicesList").reply(403, R"({"status_code":403,"detail":"Forbidden"})");
    TaskRequestWorkplaces forbidden({"7.0", emu().url(), "tok", "", ""});
    EXPECT_EQ(run(forbidden), 102);
    EXPECT_TRUE(forbidden.isForbidden());
    EXPECT_TRUE(forbidden.workplaces().isEmpty());

    emu().route("GET", "/api/client/v7.0/servicesList").reply(401, R"({"status_code":401,"detail":"Expired"})");
    TaskRequestWorkplaces unauthorized({"7.0", emu().url(), "tok", "", ""});
    EXPECT_EQ(run(unauthorized), 102);
    EXPECT_FALSE(unauthorized.isForbidden());
    EXPECT_EQ(unauthorized.errorText().translated(), "Expired");
}

} // namespace
