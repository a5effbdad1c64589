// Files on the RDP server's clipboard copied into a host folder through the
// application object and the real RDP engine, against the scripted RDP
// server: "Transfer file from VW..." follows the server's clipboard, the
// folder dialog is answered as a user would, the progress dialog follows the
// download and the bytes land in the folder; clipboard sharing switched off
// stays off when the connection is made again. One application object per
// process.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "clipboard_file_loader.h"
#include "rdp_test_server.h"
#include "windows/vieweractions.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QProgressDialog>
#include <QTest>

#include <freerdp/channels/cliprdr.h>
#include <winpr/user.h>

#include <atomic>
#include <cstdlib>

#include <testkit/skip.h>

using rdptest::Bytes;
using rdptest::CliprdrHook;
using rdptest::RdpTestServer;
using viewertesting::TestLog;

namespace {

constexpr uint32_t kFileListId = 0xc0de;

struct File
{
    bool isFile;
    QString name;
    QByteArray contents;
};

Bytes bytes(const QByteArray &b)
{
    return Bytes(b.begin(), b.end());
}

// FileGroupDescriptorW: a count, then 592 bytes per file.
Bytes descriptor(const QVector<File> &files)
{
    QByteArray out(4 + files.size() * 592, '\0');
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = char(v >> (8 * i));
    };
    put32(0, quint32(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        const int at = 4 + 592 * i;
        put32(at, 0x4064);
        put32(at + 36, files[i].isFile ? 0x80 : 0x10);
        put32(at + 68, quint32(files[i].contents.size()));
        for (int u = 0; u < files[i].name.size(); ++u) {
            out[at + 72 + 2 * u] = char(files[i].name.at(u).unicode() & 0xff);
            out[at + 73 + 2 * u] = char(files[i].name.at(u).unicode() >> 8);
        }
    }
    return bytes(out);
}

ViewerApplication &app() { return *ViewerApplication::instance(); }

template <typename T> T *topLevel(const char *name)
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<T *>(widget))
            if (found->objectName() == QLatin1String(name) && found->isVisible())
                return found;
    return nullptr;
}

class ClipboardFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        TestLog::instance().mark();
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        m_server.cliprdr().setFileContentsHandler([this](const CliprdrHook::FileContentsRequest &r) {
            CliprdrHook::FileAnswer answer;
            const QByteArray file = m_files.value(int(r.listIndex)).contents;
            if (r.flags == FILECONTENTS_SIZE) {
                for (int i = 0; i < 8; ++i)
                    answer.data.push_back(uint8_t(quint64(file.size()) >> (8 * i)));
                return answer;
            }
            answer.data = bytes(file.mid(int(r.position), int(r.requested)));
            // The first chunk comes late: long enough to see the progress.
            if (m_ranges++ == 0)
                answer.delay = std::chrono::milliseconds(700);
            return answer;
        });
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(
            QStringLiteral("rdp://127.0.0.1:%1?server_id=s-1&/sec=tls&workplaceName=Desk").arg(m_server.port()));
        app().startApp();
        ASSERT_TRUE(RdpTestServer::waitUntil(
            [&] { return m_server.cliprdr().ready() && !m_server.cliprdr().clientFormatLists().empty(); }));
    }
    void TearDown() override
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<QFileDialog *>(widget) || qobject_cast<QProgressDialog *>(widget))
                widget->close();
        app().stopRemoteDesktopSession();
        m_server.stop();
    }

    static QAction *transferFrom()
    {
        return ViewerActions::instance()->action(ViewerActions::Action::TransferFileFrom);
    }

    // The server copies @p files; the user asks for them in the menu and
    // gets the folder dialog.
    QFileDialog *offer(const QVector<File> &files)
    {
        m_files = files;
        m_server.cliprdr().setData(kFileListId, descriptor(files));
        EXPECT_TRUE(m_server.cliprdr().sendFormatList({{kFileListId, "FileGroupDescriptorW"}}));
        EXPECT_TRUE(RdpTestServer::waitUntil([] { return transferFrom()->isEnabled(); }));
        // Offered, not fetched: nothing happens before the user asks.
        EXPECT_EQ(topLevel<QFileDialog>("clipboardFolderDialog"), nullptr);
        for (uint32_t id : m_server.cliprdr().dataRequests())
            EXPECT_NE(id, kFileListId);
        transferFrom()->trigger();
        QFileDialog *dialog = nullptr;
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return (dialog = topLevel<QFileDialog>("clipboardFolderDialog")); }));
        return dialog;
    }

    RdpTestServer m_server;
    QVector<File> m_files;
    std::atomic<int> m_ranges{0};
};

} // namespace

TEST_F(ClipboardFiles, TheChosenFolderReceivesTheFilesWithProgress)
{
    EXPECT_FALSE(transferFrom()->isEnabled());
    QByteArray big(10000, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 13);
    QFileDialog *dialog = offer({{false, QStringLiteral("docs"), {}},
                                 {true, QStringLiteral("docs\\a.bin"), big},
                                 {true, QStringLiteral("b.txt"), QByteArray("bee")}});
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose directory to copy file(s) from guest clipboard"));
    testkit::TempDir target("kstv-clipfiles");
    dialog->setDirectory(QString::fromStdString(target.path()));
    static_cast<QDialog *>(dialog)->accept(); // the dialog's own checks run

    QProgressDialog *progress = nullptr;
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] { return (progress = topLevel<QProgressDialog>("clipboardDownloadProgress")); }));
    EXPECT_EQ(progress->labelText(), QStringLiteral("Copying file(s) ..."));
    EXPECT_EQ(progress->windowModality(), Qt::ApplicationModal);
    QPointer<QProgressDialog> watched = progress;
    int highest = 0;
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        if (watched)
            highest = std::max(highest, watched->value());
        return !watched;
    }));
    EXPECT_GT(highest, 0);
    QFile a(QString::fromStdString(target.file("docs/a.bin")));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), big);
    QFile b(QString::fromStdString(target.file("b.txt")));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_EQ(b.readAll(), QByteArray("bee"));
    EXPECT_FALSE(testkit::fileExists(target.file("docs/a.bin.tmp")));
    EXPECT_TRUE(TestLog::instance().lines(QStringLiteral("Show   MessageBox")).isEmpty());

    // Text replaces the files on the server's clipboard: nothing to transfer.
    m_server.cliprdr().setData(CF_UNICODETEXT, {'x', 0, 0, 0});
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    EXPECT_TRUE(RdpTestServer::waitUntil([] { return !transferFrom()->isEnabled(); }));
}

TEST_F(ClipboardFiles, ACancelledFolderChoiceFetchesNothing)
{
    QFileDialog *dialog = offer({{true, QStringLiteral("c.txt"), QByteArray("sea")}});
    ASSERT_TRUE(dialog);
    dialog->reject();
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [] { return !TestLog::instance().lines(QStringLiteral("the download was not started")).isEmpty(); }));
    QTest::qWait(300);
    EXPECT_TRUE(m_server.cliprdr().fileContentsRequests().empty());
    EXPECT_EQ(topLevel<QProgressDialog>("clipboardDownloadProgress"), nullptr);
    // The files stay offered until the session ends.
    EXPECT_TRUE(transferFrom()->isEnabled());
    app().stopRemoteDesktopSession();
    EXPECT_FALSE(transferFrom()->isEnabled());
}

TEST_F(ClipboardFiles, AFileThatExistsIsAWarningAndNothingIsOverwritten)
{
    QFileDialog *dialog = offer({{true, QStringLiteral("d.txt"), QByteArray("new")}});
    ASSERT_TRUE(dialog);
    testkit::TempDir target("kstv-clipfiles");
    {
        QFile existing(QString::fromStdString(target.file("d.txt")));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("old");
    }
    dialog->setDirectory(QString::fromStdString(target.path()));
    static_cast<QDialog *>(dialog)->accept(); // the dialog's own checks run
    ASSERT_TRUE(RdpTestServer::waitUntil([] {
        return !TestLog::instance().lines(QStringLiteral("Show   MessageBox: File d.txt already exist")).isEmpty();
    }));
    EXPECT_TRUE(RdpTestServer::waitUntil([] { return !topLevel<QProgressDialog>("clipboardDownloadProgress"); }));
    EXPECT_TRUE(m_server.cliprdr().fileContentsRequests().empty());
    QFile existing(QString::fromStdString(target.file("d.txt")));
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("old"));
}

// The user switches clipboard sharing off; the server drops the connection
// and the viewer makes it again: the server's clipboard does not reach the
// host and the menu shows sharing off, until the user switches it on, which
// joins the new connection's clipboard.
TEST_F(ClipboardFiles, SharingSwitchedOffStaysOffWhenTheConnectionIsMadeAgain)
{
    QAction *clipboard = ViewerActions::instance()->action(ViewerActions::Action::Clipboard);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return clipboard->isEnabled() && clipboard->isChecked(); }));
    clipboard->trigger();
    ASSERT_FALSE(clipboard->isChecked());
    QGuiApplication::clipboard()->setText(QStringLiteral("host text"));

    const int before = m_server.connections();
    ASSERT_TRUE(m_server.dropClient());
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !clipboard->isEnabled(); }));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return m_server.connections() > before && m_server.cliprdr().ready() && clipboard->isEnabled();
    }, std::chrono::seconds(90))) << TestLog::instance().text().toStdString();
    EXPECT_FALSE(clipboard->isChecked()) << "the menu shows sharing off";

    // The server copies text: the host's clipboard keeps its own.
    m_server.cliprdr().clearRecords();
    m_server.cliprdr().setData(CF_UNICODETEXT, {'s', 0, 'r', 0, 'v', 0, 0, 0});
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().formatListResponses() >= 1; }));
    QTest::qWait(1000);
    EXPECT_TRUE(m_server.cliprdr().dataRequests().empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("host text"));

    // Switched on: the server's text is fetched, and the host's offered.
    clipboard->trigger();
    EXPECT_TRUE(clipboard->isChecked());
    EXPECT_TRUE(RdpTestServer::waitUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("srv"); }));
}

int main(int argc, char **argv)
{
    qRegisterMetaType<ClipboardFileLoader *>("ClipboardFileLoader*");
    CliSettings cli;
    cli.credentials.username = QStringLiteral("kstv");
    cli.credentials.password = QStringLiteral("Secret-42");
    ViewerParts parts = viewertesting::rdpOnlyParts(makeRdpEngine());
    return runViewerAppTests(argc, argv, cli, std::move(parts));
}
