// Every dialog form rendered offscreen in both styles and both languages:
// no designer placeholder text is left, fixed sizes hold, and the texts the
// dialogs set themselves survive a language change.
#include "dialogs/clientaboutdialog.h"
#include "dialogs/clientsettingsdialog.h"
#include "dialogs/messagebox.h"
#include "dialogs/operationdialog.h"
#include "dialogs/otpdialog.h"
#include "dialogs/serverconnectiondialog.h"
#include "dialogs/serverinfodialog.h"
#include "dialogs/serversettingsdialog.h"
#include "dialogs/smartcarddialog.h"
#include "dialogs/techinfodialog.h"

#include "core/localization.h"
#include "core/server.h"
#include "dialogtesting_support.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QTabWidget>

using dialogtesting::waitFor;

namespace {

struct Form {
    const char *name;
    std::function<Dialog *()> make;
    bool fixedSize;
};

class FormsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.reset(new Server(QStringLiteral("forms"), QStringLiteral("127.0.0.1"), false));
        server->setScheme(QStringLiteral("http"));
        server->setPort(closedPort.port()); // nobody answers there
    }
    void TearDown() override
    {
        Styles::instance()->setStyle(QStringLiteral("light"));
        Localization::instance()->setLanguage(QStringLiteral("en"));
    }
    QList<Form> forms()
    {
        Server *s = server.get();
        return {
            {"MessageBox",
             [] { return new MessageBox(MessageParams(TranslatableText::fromString(QStringLiteral("Text")),
                                                      TranslatableText(), MessageParams::Question)); },
             true},
            {"OperationDialog", [] { return new OperationDialog; }, true},
            {"ServerConnectionDialog", [] { return new ServerConnectionDialog; }, true},
            {"OTPDialog", [] { return new OTPDialog; }, true},
            {"UserPasswordDialog", [] { return new UserPasswordDialog; }, true},
            {"SmartcardDialog", [] { return new SmartcardDialog; }, true},
            {"ServerInfoDialog", [] { return new ServerInfoDialog; }, true},
            {"NewServerDialog", [] { return new NewServerDialog; }, true},
            {"ServerSettingsDialog", [s] { return new ServerSettingsDialog(s); }, true},
            {"ClientSettingsDialog", [] { return new ClientSettingsDialog; }, true},
            {"ClientAboutDialog", [this] { return new ClientAboutDialog(nullptr, {QString::fromStdString(empty.path())}); }, true},
            {"TechInfoDialog", [] { return new TechInfoDialog(QStringLiteral("/tmp/x-tech_info-1")); }, false},
        };
    }
    testkit::TempDir empty;
    const testkit::ClosedLoopbackPort closedPort;
    std::unique_ptr<Server> server;
};

TEST_F(FormsTest, RenderInBothStylesAndLanguages)
{
    for (const char *style : {"light", "dark"}) {
        for (const char *language : {"en", "ru"}) {
            Styles::instance()->setStyle(QLatin1String(style));
            Localization::instance()->setLanguage(QLatin1String(language));
            for (const Form &f : forms()) {
                SCOPED_TRACE(std::string(f.name) + " " + style + " " + language);
                QPointer<Dialog> d = f.make();
                d->setAttribute(Qt::WA_DeleteOnClose, false);
                d->show();
                const QSize size = d->size();
                const QImage picture = d->grab().toImage();
                EXPECT_FALSE(picture.isNull());
                EXPECT_EQ(dialogtesting::placeholderTexts(d), QStringList());
                EXPECT_FALSE(d->windowTitle().contains(QLatin1String("Dialog"))) << qPrintable(d->windowTitle());
                if (f.fixedSize) {
                    EXPECT_EQ(d->minimumSize(), d->maximumSize());
                    // Switching the style must not resize a fixed dialog.
                    Styles::instance()->setStyle(QLatin1String(qstrcmp(style, "light") ? "light" : "dark"));
                    Styles::instance()->setStyle(QLatin1String(style));
                    EXPECT_EQ(d->size(), size);
                }
                if (auto *about = qobject_cast<ClientAboutDialog *>(d.data())) {
                    EXPECT_TRUE(waitFor([&] { return !about->isSearching(); }));
                }
                delete d.data();
            }
        }
    }
    EXPECT_TRUE(waitFor([] { return ClientAboutDialog::runningSearches() == 0; }));
}

TEST_F(FormsTest, ServerSettingsFormFollowsTheLanguage)
{
    ServerSettingsDialog d(server.get());
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.show();
    auto *tabs = d.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    tabs->setCurrentIndex(2);
    auto *address = d.findChild<QLabel *>(QStringLiteral("addressLabel"));
    server->setFarmName(QString());
    Localization::instance()->setLanguage(QStringLiteral("ru"));
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Общие"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Дополнительно"));
    EXPECT_EQ(address->text(), QStringLiteral("Адрес"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Настройка подключения к серверу"));
    EXPECT_FALSE(d.findChild<QLabel *>(QStringLiteral("forcedStateLabel"))->text().isEmpty());
    Localization::instance()->setLanguage(QStringLiteral("en"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Session roaming"));
    EXPECT_EQ(address->text(), QStringLiteral("Address"));
    EXPECT_EQ(d.findChild<QLabel *>(QStringLiteral("forcedStateLabel"))->text(), QStringLiteral("Yes"));
}

TEST_F(FormsTest, OpenDialogsFollowTheLanguage)
{
    NewServerDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.show();
    Localization::instance()->setLanguage(QStringLiteral("ru"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Добавление нового сервера"));
    EXPECT_EQ(d.findChild<QLabel *>(QStringLiteral("serverUrlLabel"))->text(),
              QStringLiteral("Введите адрес сервера подключений"));
    Localization::instance()->setLanguage(QStringLiteral("en"));
    EXPECT_EQ(d.findChild<QLabel *>(QStringLiteral("serverUrlLabel"))->text(),
              QStringLiteral("Enter the connection server address"));

    OperationDialog operation;
    operation.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *cancel = operation.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->buttons().value(0);
    ASSERT_NE(cancel, nullptr);
    Localization::instance()->setLanguage(QStringLiteral("ru"));
    EXPECT_EQ(cancel->text(), QStringLiteral("Отмена"));
    Localization::instance()->setLanguage(QStringLiteral("en"));
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));

    ServerInfoDialog info;
    info.setAttribute(Qt::WA_DeleteOnClose, false);
    info.setFarmName(QStringLiteral("F"));
    Localization::instance()->setLanguage(QStringLiteral("ru"));
    EXPECT_TRUE(info.text().startsWith(QStringLiteral("Имя фермы: F\n")));
    Localization::instance()->setLanguage(QStringLiteral("en"));
    EXPECT_TRUE(info.text().startsWith(QStringLiteral("Farm Name: F\n")));
}

} // namespace
