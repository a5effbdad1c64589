// The client settings dialog (read back from the INI file) and the about
// dialog with its threaded viewer search.
#include "dialogs/clientaboutdialog.h"
#include "dialogs/techinfodialog.h"
#include "dialogs/clientsettingsdialog.h"

#include "broker-api/networkrequest.h"
#include "core/localization.h"
#include "core/settings.h"
#include "dialogtesting_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>

#include <sys/stat.h>

using dialogtesting::LogFile;
using dialogtesting::waitFor;

namespace {

/** A fresh INI file for each test, read back directly. */
class ClientSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QFile::remove(Settings::settingsFilePath());
        NetworkRequest::setDefaultIgnoreSslErrors(false);
        Localization::instance()->setLanguage(QStringLiteral("en"));
    }
    void TearDown() override
    {
        QFile::remove(Settings::settingsFilePath());
        NetworkRequest::setDefaultIgnoreSslErrors(false);
        Localization::instance()->setLanguage(QStringLiteral("en"));
        Styles::instance()->setStyle(QStringLiteral("light"));
    }
    QVariant stored(const char *key)
    {
        QSettings ini(Settings::settingsFilePath(), QSettings::IniFormat);
        return ini.value(QLatin1String(key));
    }
    template <class T> static T *child(QWidget *w, const char *name) { return w->findChild<T *>(QLatin1String(name)); }
    static QPushButton *button(QWidget *w, const QString &text)
    {
        for (QPushButton *b : w->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
};

TEST_F(ClientSettingsTest, OpensWithStoredValuesAndWritesThemOnApply)
{
    LogFile log;
    {
        QSettings ini(Settings::settingsFilePath(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Global/NotSecureWarning"), false);
        ini.setValue(QStringLiteral("Global/HiDPI"), true);
        ini.setValue(QStringLiteral("Global/Language"), QStringLiteral("xx")); // no longer registered
    }
    auto *d = new ClientSettingsDialog(nullptr, true);
    d->show();
    EXPECT_GE(d->width(), 480);
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    EXPECT_TRUE(child<QRadioButton>(d, "languageSystem")->isChecked());
    EXPECT_FALSE(child<QComboBox>(d, "languageComboBox")->isEnabled());
    EXPECT_FALSE(child<QCheckBox>(d, "checkNotSecureWarning")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(d, "checkSslCert")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(d, "checkUseKestravonRDP")->isVisible());
    EXPECT_EQ(child<QComboBox>(d, "themeComboBox")->count(), 2);

    child<QCheckBox>(d, "checkSslCert")->setChecked(false);
    child<QCheckBox>(d, "checkHiDpi")->setChecked(false);
    child<QCheckBox>(d, "checkCloseToTray")->setChecked(true);
    child<QComboBox>(d, "themeComboBox")->setCurrentIndex(1);
    QTest::mouseClick(button(d, QStringLiteral("Apply")), Qt::LeftButton);
    EXPECT_EQ(stored("Global/ignoreSslErrors").toBool(), true);
    EXPECT_TRUE(NetworkRequest::defaultIgnoreSslErrors());
    EXPECT_EQ(stored("Global/HiDPI").toBool(), false);
    EXPECT_EQ(stored("MainWindow/CloseToTray").toBool(), true);
    EXPECT_EQ(stored("Global/Style").toString(), QStringLiteral("dark"));
    EXPECT_EQ(Styles::instance()->style()->id(), QStringLiteral("dark"));
    EXPECT_EQ(stored("Global/Language").toString(), QStringLiteral("xx")) << "System stays in effect: untouched";
    EXPECT_EQ(log.matching(QStringLiteral("SSL errors will be ignored")).size(), 1);
    EXPECT_EQ(log.matching(QStringLiteral("HiDPI DISABLED")).size(), 1);
    QTest::mouseClick(button(d, QStringLiteral("Apply")), Qt::LeftButton);
    EXPECT_EQ(log.matching(QStringLiteral("HiDPI DISABLED")).size(), 2);

    QPointer<ClientSettingsDialog> guard(d);
    QTest::mouseClick(button(d, QStringLiteral("OK")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return guard.isNull(); }));

    ClientSettingsDialog again(nullptr, true);
    again.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_FALSE(child<QCheckBox>(&again, "checkSslCert")->isChecked());
    EXPECT_EQ(child<QComboBox>(&again, "themeComboBox")->currentIndex(), 1);
}

TEST_F(ClientSettingsTest, LanguageChoices)
{
    ClientSettingsDialog d(nullptr, true);
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *selected = child<QRadioButton>(&d, "languageSelected");
    auto *system = child<QRadioButton>(&d, "languageSystem");
    auto *combo = child<QComboBox>(&d, "languageComboBox");
    EXPECT_TRUE(system->isChecked());
    selected->setChecked(true);
    EXPECT_TRUE(combo->isEnabled());
    combo->setCurrentIndex(combo->findData(QStringLiteral("ru"), Qt::UserRole + 1));
    d.applySettings();
    EXPECT_EQ(stored("Global/Language").toString(), QStringLiteral("ru"));
    EXPECT_EQ(Localization::instance()->language(), QStringLiteral("ru"));
    EXPECT_EQ(child<QCheckBox>(&d, "checkHiDpi")->text(), QStringLiteral("HiDPI (перезапуск обязателен)"));
    EXPECT_EQ(child<QComboBox>(&d, "themeComboBox")->itemText(1), QStringLiteral("Тёмная"));

    system->setChecked(true);
    d.applySettings();
    EXPECT_EQ(stored("Global/Language").toString(), QString());
}

TEST_F(ClientSettingsTest, CancelWritesNothingAndNoTrayMeansNoTrayKey)
{
    auto *d = new ClientSettingsDialog(nullptr, false);
    EXPECT_FALSE(child<QCheckBox>(d, "checkCloseToTray")->isVisibleTo(d));
    child<QCheckBox>(d, "checkOneInstance")->setChecked(false);
    QPointer<ClientSettingsDialog> guard(d);
    d->show();
    QTest::mouseClick(button(d, QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return guard.isNull(); }));
    EXPECT_FALSE(QFile::exists(Settings::settingsFilePath()) && stored("Global/OneInstance").isValid());

    ClientSettingsDialog e(nullptr, false);
    e.setAttribute(Qt::WA_DeleteOnClose, false);
    e.applySettings();
    EXPECT_FALSE(stored("MainWindow/CloseToTray").isValid());
    EXPECT_TRUE(stored("Global/OneInstance").toBool());
}

class AboutTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        Styles::instance()->setStyle(QStringLiteral("light"));
    }
};

TEST_F(AboutTest, ViewerNotFound)
{
    testkit::TempDir empty;
    ClientAboutDialog d(nullptr, {QString::fromStdString(empty.path())});
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_TRUE(d.infoText().contains(QStringLiteral("Name: ") + QCoreApplication::applicationName()));
    EXPECT_TRUE(d.infoText().contains(QStringLiteral("Minimum supported server version: 5.0")));
    ASSERT_TRUE(waitFor([&] { return !d.isSearching(); }));
    EXPECT_TRUE(d.infoText().contains(QStringLiteral("Kestravon Viewer: Not found<br>")));
    EXPECT_TRUE(waitFor([] { return ClientAboutDialog::runningSearches() == 0; }));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("About ") + QCoreApplication::applicationName());
}

TEST_F(AboutTest, FoundViewerVersionAndStyleAndButtons)
{
    testkit::TempDir bin;
    const QString viewer = QString::fromStdString(bin.file("pane-viewer"));
    QFile f(viewer);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\necho 'pane-viewer 9.8.7'\n");
    f.close();
    chmod(QFile::encodeName(viewer).constData(), 0755);
    ClientAboutDialog d(nullptr, {QString::fromStdString(bin.path())});
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.show();
    const QSize size = d.size();
    ASSERT_TRUE(waitFor([&] { return !d.isSearching(); }));
    EXPECT_TRUE(d.infoText().contains(QStringLiteral("Kestravon Viewer: pane-viewer 9.8.7<br>")));
    EXPECT_EQ(d.size(), size);

    const QString lightLink = Styles::currentStyle()->colorName(Style::Link);
    EXPECT_TRUE(d.infoText().contains(lightLink));
    Styles::instance()->setStyle(QStringLiteral("dark"));
    EXPECT_TRUE(d.infoText().contains(Styles::currentStyle()->colorName(Style::Link)));
    EXPECT_TRUE(d.findChild<QLabel *>(QStringLiteral("logoKestravon"))->styleSheet().contains(
        QStringLiteral(":/theme/dark/kestravon_blue.svg")));

    QPushButton *tech = d.findChild<QPushButton *>(QStringLiteral("techInfo"));
    // Technical Info starts an export: it collects, then shows its dialog.
    QTest::mouseClick(tech, Qt::LeftButton);
    TechInfoDialog *info = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *t = qobject_cast<TechInfoDialog *>(w); t && t->isVisible())
                info = t;
        return info != nullptr;
    }, 60000));
    QPointer<TechInfoDialog> guard(info);
    info->close();
    EXPECT_TRUE(waitFor([&] { return guard.isNull(); }));
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(waitFor([] { return ClientAboutDialog::runningSearches() == 0; }));
}

TEST_F(AboutTest, ClosingWhileSearchingIsSafe)
{
    testkit::TempDir bin;
    const QString viewer = QString::fromStdString(bin.file("pane-viewer"));
    QFile f(viewer);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nsleep 1\necho late\n");
    f.close();
    chmod(QFile::encodeName(viewer).constData(), 0755);
    QPointer<ClientAboutDialog> d = new ClientAboutDialog(nullptr, {QString::fromStdString(bin.path())});
    d->show();
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("close")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return d.isNull(); }));
    // The search ends on its own; its result goes nowhere.
    EXPECT_TRUE(waitFor([] { return ClientAboutDialog::runningSearches() == 0; }, 30000));
}

} // namespace
