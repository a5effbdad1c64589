// Records of the workplace list.
#include "broker-api/kestravonrestapi_records_workplaces.h"
#include "records_fixture.h"

#include <QJsonDocument>

using namespace records_fixture;

namespace {

const std::map<std::string, Factory> kFactories = {
    make<KestravonRestApi_2_0_0_transport>("KestravonRestApi_2_0_0_transport"),
    make<KestravonRestApi_2_0_0_group>("KestravonRestApi_2_0_0_group"),
    make<KestravonRestApi_2_0_0_workplace>("KestravonRestApi_2_0_0_workplace"),
    make<KestravonRestApi_2_0_0_connection_response>("KestravonRestApi_2_0_0_connection_response"),
    make<KestravonRestApi_4_3_serviceList_response>("KestravonRestApi_4_3_serviceList_response"),
};

class WorkplaceRecords : public ::testing::TestWithParam<Case> {};

TEST_P(WorkplaceRecords, Parse) { run(GetParam(), kFactories); }

INSTANTIATE_TEST_SUITE_P(Fixture, WorkplaceRecords, ::testing::ValuesIn(load("workplaces.json")), caseName);

TEST(WorkplaceRecordBodies, DefaultWorkplaceWritesAllNineteenKeys)
{
    const QJsonObject o = QJsonDocument::fromJson(KestravonRestApi_2_0_0_workplace().toJson()).object();
    EXPECT_EQ(o.size(), 19);
    EXPECT_TRUE(o.value(QStringLiteral("allowed_show_pool")).toBool());
    EXPECT_TRUE(o.value(QStringLiteral("transports")).isArray());
    EXPECT_TRUE(o.value(QStringLiteral("transports")).toArray().isEmpty());
    EXPECT_EQ(o.value(QStringLiteral("group")).toObject().size(), 6);
}

TEST(WorkplaceRecordBodies, ServiceListRoundTripsAsBareArray)
{
    KestravonRestApi_4_3_serviceList_response list;
    EXPECT_EQ(list.toJson(), QByteArray("[]"));
    KestravonRestApi_2_0_0_workplace wp;
    wp.id = QStringLiteral("wp");
    wp.name = QStringLiteral("W");
    wp.transports.append(KestravonRestApi_2_0_0_transport());
    wp.transports.first().id = QStringLiteral("t");
    list.result = {wp, wp};
    const QByteArray text = list.toJson();
    ASSERT_TRUE(text.startsWith('['));

    KestravonRestApi_4_3_serviceList_response back;
    ASSERT_TRUE(back.fromJson(text));
    ASSERT_EQ(back.result.size(), 2);
    EXPECT_EQ(back.result.at(1).transports.at(0).id, QStringLiteral("t"));
    EXPECT_TRUE(back == list);
    back.result[1].transports[0].name = QStringLiteral("changed");
    EXPECT_FALSE(back == list);
}

TEST(WorkplaceRecordBodies, PropertyOrderIsTableOrder)
{
    const QMetaObject &mo = KestravonRestApi_2_0_0_workplace::staticMetaObject;
    const char *const keys[] = {"maintenance", "comments", "img_url", "to_be_replaced_text", "in_use",
                                "viewer_connected", "transports", "name", "published_name", "group",
                                "to_be_replaced", "help_url", "img_id", "id", "autorun", "allowed_show_pool",
                                "text_error", "workplace_restart_allowed", "api_version"};
    ASSERT_EQ(mo.propertyCount(), int(sizeof(keys) / sizeof(keys[0])));
    for (int i = 0; i < mo.propertyCount(); ++i)
        EXPECT_STREQ(mo.property(i).name(), keys[i]);
}

TEST(WorkplaceRecordBodies, PropertyWriteCopiesNestedRecordsOnlyWhenChanged)
{
    KestravonRestApi_2_0_0_workplace wp;
    KestravonRestApi_2_0_0_group group;
    group.id = QStringLiteral("g");
    const QMetaProperty property = wp.staticMetaObject.property(wp.staticMetaObject.indexOfProperty("group"));
    ASSERT_TRUE(property.writeOnGadget(&wp, QVariant::fromValue(group)));
    EXPECT_EQ(wp.group.id, QStringLiteral("g"));
    EXPECT_TRUE(property.readOnGadget(&wp).value<KestravonRestApi_2_0_0_group>() == group);
}

} // namespace
