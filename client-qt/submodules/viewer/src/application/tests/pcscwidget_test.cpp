// The smart-card reader dialog against pcscd with vsmartcard's virtual
// readers (two vpcd readers, four reader slots, one card): at most three
// readers checked, the smallest free slot taken, Select binding the choice and
// remembering it, a bound reader shown checked, Cancel binding nothing, and a
// card change refreshing the list once and keeping the user's unsaved checks.
#include "viewertesting_support.h"

#include "application/qspicepcscwidget.h"
#include "application/redirectionsettings.h"
#include "core/settings.h"

#include "vdi_pcsc.h"
#include "vpcd_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>


#include <cstdlib>

#include <testkit/skip.h>

using namespace vpcdsupport;

namespace {

const QString kServer = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

void discard(pcsc_ext_ctx_s *, void *data, size_t)
{
    std::free(data);
}

bool waitFor(const std::function<bool()> &done, int ms = 15000)
{
    return testkit::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }, std::chrono::milliseconds(ms));
}

class ReaderDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A second vpcd reader doubles the reader slots; vpcd then does not
        // take a card, so the card tests run with one.
        int first = 0;
        std::string config;
        m_pcscd = std::make_unique<PcscDaemon>(m_dir.path(), [&] {
            first = freeVpcdPort();
            int second = freeVpcdPort();
            while (second != 0 && (second == first || second == first + 1 || second + 1 == first))
                second = freeVpcdPort();
            if (first == 0 || second == 0)
                return std::string();
            config = readerConfig(first);
            if (twoReaders()) {
                config += "\n" + readerConfig(second);
                const size_t at = config.rfind("Kestravon Test Reader");
                config.replace(at, 21, "Kestravon Desk Reader");
            }
            return config;
        });
        if (!m_pcscd->skipReason().empty())
            TESTKIT_SKIP_MISSING_TOOL() << m_pcscd->skipReason();
        ASSERT_FALSE(config.empty()) << "no free ports for vpcd";
        ASSERT_TRUE(m_pcscd->started());
        m_card = std::make_unique<VirtualCard>(first);

        m_ext.channel_ctx = this;
        m_ext.write = &discard;
        pcsc_options o{};
        ASSERT_TRUE(testkit::waitUntil([&] { return start_pcsc(&o, &m_ext) == 1; }, std::chrono::seconds(10)));
        ASSERT_TRUE(testkit::waitUntil([&] { return twoReaders() ? readers() == 4 : readers() == 2 && cardRow() >= 0; },
                                       std::chrono::seconds(15)))
            << "readers " << readers() << " card " << cardRow() << "\n" << config << "\n"
            << m_pcscd->log();

        QFile::remove(ClientSettings().settings()->fileName());
        Settings::instance()->writeServerValue(kServer, QStringLiteral("Name"), QStringLiteral("Broker"));
        BaseSettings::setServerGroupName(kServer);
        BaseSettings::setWorkplaceGroupName(QStringLiteral("Desk"));
        BaseSettings::setProtocolGroupName(QStringLiteral("SPICE"));
    }
    virtual bool twoReaders() const { return false; }
    void TearDown() override
    {
        stop_pcsc();
        m_card.reset();
        m_pcscd.reset();
    }
    static int readers()
    {
        pcsc_reader_info **list = get_inf_readers();
        int n = 0;
        while (list != nullptr && list[n] != nullptr)
            ++n;
        free_info_readers(list);
        return n;
    }
    /** The reader holding the card, or -1. */
    static int cardRow()
    {
        pcsc_reader_info **list = get_inf_readers();
        int row = -1;
        for (int i = 0; list != nullptr && list[i] != nullptr; ++i)
            if (list[i]->atr_length == kAtr.size())
                row = i;
        free_info_readers(list);
        return row;
    }
    /** The slot each reader is bound to now, -1 for none, in list order. */
    static std::vector<int> slots()
    {
        std::vector<int> out;
        pcsc_reader_info **list = get_inf_readers();
        for (int i = 0; list != nullptr && list[i] != nullptr; ++i)
            out.push_back(list[i]->forwarded ? list[i]->slot : -1);
        free_info_readers(list);
        return out;
    }
    static void check(QSpicePcscWidget &dialog, int row, bool on)
    {
        dialog.list()->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }

    testkit::TempDir m_dir{"kstv-pcsc-dialog"};
    std::unique_ptr<PcscDaemon> m_pcscd;
    std::unique_ptr<VirtualCard> m_card;
    pcsc_ext_ctx_s m_ext{};
};

class FourReaderDialog : public ReaderDialog
{
protected:
    bool twoReaders() const override { return true; }
};

} // namespace

TEST_F(FourReaderDialog, ChoosesUpToThreeReadersAndRemembersTheChoice)
{
    {
        QSpicePcscWidget dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Smartcards"));
        ASSERT_EQ(dialog.list()->count(), 4);
        EXPECT_EQ(dialog.countSelected(), 0);
        check(dialog, 1, true);  // slot 0
        check(dialog, 0, true);  // slot 1
        check(dialog, 2, true);  // slot 2
        check(dialog, 3, true);
        EXPECT_EQ(dialog.list()->item(3)->checkState(), Qt::Unchecked) << "a fourth reader has no slot";
        EXPECT_EQ(dialog.countSelected(), 3);
        check(dialog, 1, false); // slot 0 is free again
        check(dialog, 3, true);
        EXPECT_EQ(dialog.countSelected(), 3);
        dialog.show();
        dialog.findChild<QPushButton *>(QStringLiteral("select"))->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_EQ(slots(), (std::vector<int>{1, -1, 2, 0}));
    const QVector<SmartcardRedirectInfo> remembered = SmartcardSettings().readRedirectedInfoList();
    ASSERT_EQ(remembered.size(), 3);
    for (const SmartcardRedirectInfo &r : remembered) {
        EXPECT_TRUE(r.name.startsWith(QStringLiteral("Kestravon "))) << r.name.toStdString();
        EXPECT_FALSE(r.name.endsWith(QStringLiteral("00"))) << "the slot digits are cut: " << r.name.toStdString();
    }

    // Bound readers open checked; their slots are not offered again.
    QSpicePcscWidget again;
    EXPECT_EQ(again.countSelected(), 3);
    EXPECT_EQ(again.list()->item(1)->checkState(), Qt::Unchecked);
    check(again, 1, true);
    EXPECT_EQ(again.list()->item(1)->checkState(), Qt::Unchecked);
    again.show();
    again.findChild<QPushButton *>(QStringLiteral("cancel"))->click();
    EXPECT_EQ(again.result(), QDialog::Rejected);
    EXPECT_EQ(slots(), (std::vector<int>{1, -1, 2, 0})) << "Cancel binds nothing";
}

TEST_F(ReaderDialog, ACardChangeRefreshesTheListOnceAndKeepsUnsavedChecks)
{
    QSpicePcscWidget dialog;
    pcsc_ext_ctx_s gui{};
    gui.gui_ctx = &dialog;
    gui.gui_event = &QSpicePcscWidget::pcscChangeStateCb;
    ASSERT_EQ(pcsc_run_gui_event(&gui), 0);
    int fills = 0;
    QObject::connect(dialog.refreshTimer(), &QTimer::timeout, &dialog, [&] { ++fills; });
    ASSERT_EQ(dialog.list()->count(), 2);
    check(dialog, 1, true);
    EXPECT_EQ(dialog.countSelected(), 1);
    m_card.reset(); // the card leaves the first reader
    ASSERT_TRUE(waitFor([&] { return fills > 0 && !dialog.refreshTimer()->isActive(); }));
    pcsc_shutdown_gui_event();
    EXPECT_EQ(dialog.countSelected(), 1) << "the refill keeps the box the user checked";
    EXPECT_EQ(dialog.list()->item(1)->checkState(), Qt::Checked);
    QCoreApplication::processEvents();
    EXPECT_EQ(fills, 1);
    // Select forwards the reader the user checked before the refill.
    dialog.findChild<QPushButton *>(QStringLiteral("select"))->click();
    EXPECT_EQ(slots(), (std::vector<int>{-1, 0}));
}

TEST_F(ReaderDialog, TheCardsReaderIsRememberedWithItsAtr)
{
    const int row = cardRow();
    ASSERT_GE(row, 0);
    QSpicePcscWidget dialog;
    check(dialog, row, true);
    dialog.acceptClicked();
    const QVector<SmartcardRedirectInfo> remembered = SmartcardSettings().readRedirectedInfoList();
    ASSERT_EQ(remembered.size(), 1);
    EXPECT_EQ(remembered[0].atr, QByteArray(reinterpret_cast<const char *>(kAtr.data()), int(kAtr.size())));
    EXPECT_EQ(slots()[size_t(row)], 0);
}

// The user checks a reader; before Select is pressed that reader is unplugged
// and another one plugged, which takes its place in the library's table. The
// list the dialog shows has not caught up yet. Select must not forward the
// new reader in place of the checked one: nothing is forwarded.
TEST_F(ReaderDialog, AReaderPluggedJustBeforeSelectIsNotForwardedInPlaceOfTheCheckedOne)
{
    const int row = cardRow();
    ASSERT_GE(row, 0);
    QSpicePcscWidget dialog;
    ASSERT_EQ(dialog.list()->count(), 2);
    check(dialog, row, true);
    dialog.show();

    // No Qt event runs from here to the click: the dialog keeps its list.
    m_card.reset();
    const int betaPort = freeVpcdPort();
    ASSERT_NE(betaPort, 0);
    m_pcscd->restartWith(readerConfig(betaPort, "Kestravon Beta Reader"));
    VirtualCard beta(betaPort);
    ASSERT_TRUE(testkit::waitUntil([&] {
        pcsc_reader_info **list = get_inf_readers();
        int betas = 0, others = 0;
        for (int i = 0; list != nullptr && list[i] != nullptr; ++i)
            (std::string(list[i]->name).rfind("Kestravon Beta Reader", 0) == 0 ? betas : others) += 1;
        free_info_readers(list);
        return betas == 2 && others == 0;
    }, std::chrono::seconds(20))) << m_pcscd->log();
    EXPECT_EQ(dialog.list()->item(row)->text().toStdString().rfind("Kestravon Test Reader", 0), 0u);

    dialog.findChild<QPushButton *>(QStringLiteral("select"))->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(slots(), (std::vector<int>{-1, -1})) << "the plugged reader was not chosen";
}
