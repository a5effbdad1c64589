// The running-viewer list, the connection center and the viewer information
// dialog against the real bus service program, with scripted viewers that
// answer (or stop answering) on the bus like the own viewer does.
#include "mainwindow/connectioncenterdialog.h"
#include "mainwindow/viewerinfodialog.h"
#include "mainwindow/viewers.h"
#include "mainwindow/viewersmodel.h"

#include "ui_connectioncenterdialog.h"
#include "ui_viewerinfodialog.h"

#include "bus/kestravonbus.h"

#include "bus_service_support.h"

#include <testkit/testkit.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

using namespace std::chrono_literals;
using bustest::BusPeer;
using bustest::tcp;

namespace {

std::string str(const QString &s)
{
    return s.toStdString();
}

class Environment : public bustest::ServiceEnvironment {
public:
    Environment() : ServiceEnvironment(KSTV_QBUS_PROGRAM, "kstv-mainwindow-bus") {}
    void SetUp() override
    {
        bustest::ServiceEnvironment::SetUp();
        if (failed())
            return;
        setenv("KSTV_SESSION_ID", "2", 1);
        KestravonBUS *bus = KestravonBUS::instance(true);
        bus->setEndpoints(tcp(pubPort), tcp(subPort));
        bus->start();
        ASSERT_TRUE(bus->isRunning());
    }
    void TearDown() override
    {
        KestravonBUS::instance(true)->stop();
        bustest::ServiceEnvironment::TearDown();
    }
};

Environment *env = static_cast<Environment *>(::testing::AddGlobalTestEnvironment(new Environment));

// A viewer of session 2 on the bus: answers every getFullInfo with its
// fields while `answering`, and records the other calls it receives.
struct ScriptedViewer {
    ScriptedViewer(zmq::context_t &ctx, const QString &name)
        : id(QUuid::createUuid().toString()),
          peer(ctx, tcp(env->pubPort), tcp(env->subPort),
               {"to/2/viewer/all/", str("to/2/viewer/" + id + "/")})
    {
        fields = QJsonObject{{"serverUrl", "https://broker.example:8443/site/"},
                             {"workplaceID", "w-" + name},
                             {"workplaceName", name},
                             {"workplaceIdentifier", "id-" + name},
                             {"connectedUser", "ivan"},
                             {"transportID", "t1"},
                             {"transportName", "SPICE"},
                             {"viewerVersion", "7.0.3"},
                             {"isFullScreenMode", false}};
    }

    std::string envelope(const char *rpc, const QJsonObject &data, const QString &idReq = QString()) const
    {
        QJsonObject o{{"data", data}, {"from_id", id}, {"from_name", "viewer"},
                      {"id", QUuid::createUuid().toString()}, {"ret_topic", "to/2/viewer/" + id + "/"},
                      {"rpc", rpc}};
        if (!idReq.isEmpty())
            o.insert("id_req", idReq);
        return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    }

    void pump()
    {
        while (auto frames = peer.recv(0ms)) {
            if (frames->size() != 2)
                continue;
            const QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString((*frames)[1])).object();
            const QString rpc = r.value("rpc").toString();
            calls << rpc;
            if (rpc == "viewer/getFullInfo" && answering)
                peer.send({str(r.value("ret_topic").toString()),
                           envelope("viewer/retFullInfo", fields, r.value("id").toString())});
        }
    }

    void bye() { peer.send({"from/2/viewer/all/", envelope("all/bye", {})}); }

    QString id;
    BusPeer peer;
    QJsonObject fields;
    bool answering = true;
    QStringList calls;
};

class RunningViewers : public ::testing::Test {
protected:
    void TearDown() override
    {
        ViewerInfoDialog::closeAll();
        if (ConnectionCenterDialog *c = ConnectionCenterDialog::instance())
            delete c;
        Viewers::instance()->unwatch(&watcher);
        peers.clear();
        // Let any open window end, so that the next test starts with an empty list.
        pumpUntil([] { return Viewers::instance()->viewers()->isEmpty(); }, 10s);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScriptedViewer *addPeer(const QString &name)
    {
        peers.emplace_back(new ScriptedViewer(ctx, name));
        return peers.back().get();
    }

    bool pumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 12s)
    {
        return testkit::waitUntil([&] {
            for (auto &p : peers)
                p->pump();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return condition();
        }, timeout);
    }

    Viewer *find(ScriptedViewer *p) { return Viewers::instance()->find(p->id); }

    zmq::context_t ctx;
    std::vector<std::unique_ptr<ScriptedViewer>> peers;
    QObject watcher;
};

TEST_F(RunningViewers, AddUpdateDropAndGoodbye)
{
    Viewers *all = Viewers::instance();
    ViewersModel model;
    model.setViewers(all->viewers());
    QObject::connect(all, &Viewers::viewerDidAdded, &model, &ViewersModel::onViewerDidAdded);
    QObject::connect(all, &Viewers::viewerWillRemoved, &model, &ViewersModel::onViewerWillRemoved);
    QObject::connect(all, &Viewers::viewerDidRemoved, &model, &ViewersModel::onViewerDidRemoved);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    ScriptedViewer *a = addPeer("Desk A");
    ScriptedViewer *b = addPeer("Desk B");
    EXPECT_FALSE(all->isWatched());
    all->watch(&watcher);
    all->watch(&watcher);
    EXPECT_TRUE(all->isWatched());
    EXPECT_TRUE(all->isWindowOpen());
    ASSERT_TRUE(pumpUntil([&] { return find(a) && find(b); })) << "both viewers answer within a window or two";
    EXPECT_EQ(model.rowCount(), 2);
    Viewer *va = find(a);
    EXPECT_EQ(va->getWorkplaceName(), "Desk A");
    EXPECT_EQ(va->getServerUrl(), "https://broker.example:8443/site/");
    EXPECT_EQ(va->getViewerVersion(), "7.0.3");
    EXPECT_EQ(va->displayUrl(), "broker.example/site/");
    EXPECT_FALSE(va->isFullScreenMode());

    // Update: the next window's answer changes the one field.
    QSignalSpy fullScreen(va, &Viewer::changedFullScreenMode);
    QSignalSpy names(va, &Viewer::changedWorkplaceName);
    QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);
    a->fields["isFullScreenMode"] = true;
    ASSERT_TRUE(pumpUntil([&] { return fullScreen.count() == 1; }));
    EXPECT_TRUE(va->isFullScreenMode());
    EXPECT_EQ(names.count(), 0);
    EXPECT_EQ(cells.count(), 0) << "the table shows no full-screen column";

    // Drop: B stops answering and goes at the end of a window; A stays.
    QStringList removed;
    QObject::connect(all, &Viewers::viewerWillRemoved, &watcher, [&](Viewer *v) { removed << v->getUuid(); });
    const QString bId = b->id;
    b->answering = false;
    ASSERT_TRUE(pumpUntil([&] { return !find(b); }, 10s));
    EXPECT_TRUE(find(a)) << "A answers in every window";
    EXPECT_TRUE(removed.contains(bId));
    EXPECT_FALSE(removed.contains(a->id));
    EXPECT_EQ(model.rowCount(), 1);

    // Goodbye: A goes at once, in the middle of a window.
    a->answering = false;
    a->bye();
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(pumpUntil([&] { return !find(a); }, 5s));
    EXPECT_EQ(model.rowCount(), 0);

    // Nothing watches: answers create nothing; a window in progress stops.
    all->unwatch(&watcher);
    EXPECT_FALSE(all->isWatched());
    EXPECT_FALSE(all->isWindowOpen());
    ScriptedViewer *c = addPeer("Desk C");
    QSignalSpy byes(KestravonBUS::instance(), &KestravonBUS::receivedAllBye);
    // A new peer's first messages may be lost while it joins: send answer and
    // goodbye until a goodbye arrives; the answers before it were handled.
    ASSERT_TRUE(pumpUntil([&] {
        if (byes.count() == 0) {
            c->peer.send({str("to/2/client/" + KestravonBUS::instance()->peerId() + "/"),
                          c->envelope("viewer/retFullInfo", c->fields)});
            c->bye();
        }
        return byes.count() >= 1;
    }, 5s));
    EXPECT_TRUE(all->viewers()->isEmpty());
    model.setViewers(nullptr);
}

TEST_F(RunningViewers, ConnectionCenterSteersTheCurrentViewer)
{
    ScriptedViewer *win = addPeer("Windowed");
    ScriptedViewer *full = addPeer("Full");
    full->fields["isFullScreenMode"] = true;
    auto *center = ConnectionCenterDialog::showDialog();
    EXPECT_EQ(ConnectionCenterDialog::showDialog(), center) << "one connection center at a time";
    QAbstractItemModelTester tester(center->proxy(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto &ui = *center->form();
    EXPECT_FALSE(ui.bDisconnect->isEnabled());
    EXPECT_FALSE(ui.bFullScreen->isEnabled());
    EXPECT_FALSE(ui.bWindowMode->isVisible());
    EXPECT_FALSE(ui.bProperties->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return center->proxy()->rowCount() == 2; }));

    auto rowOf = [&](ScriptedViewer *p) {
        for (int r = 0; r < center->proxy()->rowCount(); ++r) {
            if (ViewersModel::viewerAt(center->proxy()->index(r, 0)) == find(p))
                return r;
        }
        return -1;
    };
    center->selectionModel()->setCurrentIndex(center->proxy()->index(rowOf(full), 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_TRUE(ui.bDisconnect->isEnabled());
    EXPECT_FALSE(ui.bFullScreen->isVisible());
    EXPECT_TRUE(ui.bWindowMode->isVisible());
    EXPECT_TRUE(ui.bWindowMode->isEnabled());

    QTest::mouseClick(ui.bWindowMode, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return full->calls.contains("viewer/switchToWindowMode"); }, 5s));
    EXPECT_FALSE(win->calls.contains("viewer/switchToWindowMode")) << "sent to that viewer only";
    // The viewer's next answer swaps the pair without any user action.
    full->fields["isFullScreenMode"] = false;
    ASSERT_TRUE(pumpUntil([&] { return ui.bFullScreen->isVisible(); }));
    EXPECT_TRUE(ui.bFullScreen->isEnabled());
    EXPECT_FALSE(ui.bWindowMode->isVisible());
    QTest::mouseClick(ui.bFullScreen, Qt::LeftButton);
    QTest::mouseClick(ui.bDisconnect, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] {
        return full->calls.contains("viewer/switchToFullScreen") && full->calls.contains("viewer/disconnect");
    }, 5s));

    // Enter on the current row, Properties and a double click open the one information dialog.
    QTest::keyClick(ui.treeView, Qt::Key_Return);
    Viewer *vf = find(full);
    ViewerInfoDialog *info = ViewerInfoDialog::dialogOf(vf);
    ASSERT_TRUE(info) << "Enter opens the current viewer's information";
    QTest::mouseClick(ui.bProperties, Qt::LeftButton);
    EXPECT_EQ(ViewerInfoDialog::openCount(), 1);
    EXPECT_TRUE(info->isVisible());
    EXPECT_EQ(info->windowTitle(), "Session statistics - Full");
    EXPECT_EQ(info->form()->lName->text(), "Full");
    EXPECT_EQ(info->form()->lConnectedToServer->text(), "broker.example/site/");
    EXPECT_EQ(info->form()->llClientVersion->text(), QCoreApplication::applicationVersion());
    emit center->form()->treeView->doubleClicked(center->proxy()->index(rowOf(full), 1));
    EXPECT_EQ(ViewerInfoDialog::openCount(), 1);
    EXPECT_EQ(ViewerInfoDialog::dialogOf(vf), info);

    // Its values follow the viewer; the title stays.
    full->fields["connectedUser"] = "petr";
    full->fields["workplaceName"] = "Renamed";
    ASSERT_TRUE(pumpUntil([&] { return info->form()->lUser->text() == "petr"; }));
    EXPECT_EQ(info->form()->lName->text(), "Renamed");
    EXPECT_EQ(info->windowTitle(), "Session statistics - Full");

    // Another viewer going does not close it; its own viewer going does.
    QPointer<ViewerInfoDialog> guard(info);
    win->answering = false;
    ASSERT_TRUE(pumpUntil([&] { return !find(win); }, 10s));
    EXPECT_TRUE(guard && guard->isVisible());
    full->answering = false;
    full->bye();
    ASSERT_TRUE(pumpUntil([&] { return !guard; }, 5s)) << "the dialog closes and deletes itself";
    EXPECT_EQ(ViewerInfoDialog::openCount(), 0);
    EXPECT_FALSE(ui.bDisconnect->isEnabled()) << "the current row went away";
    EXPECT_FALSE(ui.bWindowMode->isVisible());

    QPointer<ConnectionCenterDialog> centerGuard(center);
    QTest::mouseClick(ui.bClose, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !centerGuard; }, 5s));
    EXPECT_EQ(ConnectionCenterDialog::instance(), nullptr);
    EXPECT_FALSE(Viewers::instance()->isWatched());
}

TEST_F(RunningViewers, InformationDialogsCloseTogether)
{
    std::vector<Viewer *> list;
    for (int i = 0; i < 3; ++i) {
        auto *v = Viewers::instance()->findOrCreate(QStringLiteral("{local-%1}").arg(i));
        v->setWorkplaceName(i == 0 ? QString() : QStringLiteral("W%1").arg(i));
        list.push_back(v);
        ViewerInfoDialog::showFor(v);
    }
    EXPECT_EQ(ViewerInfoDialog::openCount(), 3);
    EXPECT_EQ(ViewerInfoDialog::dialogOf(list[0])->windowTitle(), "Session statistics");
    EXPECT_TRUE(Viewers::instance()->isWatched());
    ViewerInfoDialog::closeAll();
    EXPECT_EQ(ViewerInfoDialog::openCount(), 0);
    EXPECT_FALSE(Viewers::instance()->isWatched());
    bool created = true;
    EXPECT_EQ(Viewers::instance()->findOrCreate("{local-1}", &created), list[1]);
    EXPECT_FALSE(created);
    EXPECT_FALSE(Viewers::instance()->remove("{nobody}"));
    Viewer stranger;
    EXPECT_FALSE(Viewers::instance()->remove(&stranger));
    // Nothing watches: the window that watch() started ends and drops them all.
}

}  // namespace
