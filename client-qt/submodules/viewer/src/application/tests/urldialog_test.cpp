// The URL entry dialog: results, history order and uniqueness, the history
// menu, and what is never written to the history file.
#include "viewertesting_support.h"

#include "application/geturldialog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

QSettings viewerIni()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                     QStringLiteral("Kestravon Viewer"));
}

QStringList rows(const GetURLDialog &d)
{
    QStringList out;
    for (int i = 0; i < d.historyList()->count(); ++i)
        out << d.historyList()->item(i)->text();
    return out;
}

void writeHistory(const QStringList &urls)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"), QStringLiteral("Kestravon Viewer"));
    s.remove(QStringLiteral("URLs"));
    for (int i = 0; i < urls.size(); ++i)
        s.setValue(QStringLiteral("URLs/%1").arg(i), urls.at(i));
    s.sync();
}

QStringList storedHistory()
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"), QStringLiteral("Kestravon Viewer"));
    s.beginGroup(QStringLiteral("URLs"));
    QStringList out;
    for (int i = 0; s.contains(QString::number(i)); ++i)
        out << s.value(QString::number(i)).toString();
    return out;
}

// Picks an action of the history menu once it runs modally.
void chooseInMenu(const std::function<QAction *(URLMenu *)> &pick)
{
    QTimer::singleShot(0, [pick] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *menu = qobject_cast<URLMenu *>(w); menu && menu->isVisible()) {
                QAction *a = pick(menu);
                if (a)
                    a->trigger();
                menu->close();
                return;
            }
        }
    });
}

} // namespace

TEST(UrlDialog, HistoryOrderAndResults)
{
    QStringList twelve;
    for (int i = 0; i < 12; ++i)
        twelve << QStringLiteral("spice://h%1:5900").arg(i);
    writeHistory(twelve);
    {
        GetURLDialog d(nullptr);
        EXPECT_EQ(rows(d), twelve);  // "10" after "9"
        d.urlField()->setText(QStringLiteral("spice://H0:5900"));
        d.saveUniqueURL();
        EXPECT_EQ(d.result(), 0);
        EXPECT_EQ(d.getURL(), QStringLiteral("spice://H0:5900"));
        EXPECT_EQ(rows(d).first(), QStringLiteral("spice://H0:5900"));  // other case, other URL
        d.saveToHistory(QStringLiteral("spice://h3:5900"));
        EXPECT_EQ(rows(d).size(), 13);
    }
    EXPECT_EQ(storedHistory().size(), 13);
    EXPECT_EQ(storedHistory().first(), QStringLiteral("spice://H0:5900"));

    GetURLDialog d(nullptr);
    d.urlField()->clear();
    d.saveUniqueURL();
    EXPECT_EQ(d.result(), 0);
    EXPECT_EQ(d.getURL(), QString());
    EXPECT_EQ(rows(d).size(), 13);

    QCloseEvent close;
    QApplication::sendEvent(&d, &close);
    EXPECT_EQ(d.result(), 255);
}

// Escape asks for nothing: the dialog ends as when its window is closed, and
// the field's text is not taken as a URL.
TEST(UrlDialog, EscapeEndsAsClosing)
{
    writeHistory({});
    GetURLDialog d(nullptr);
    d.urlField()->setText(QStringLiteral("spice://typed:5900"));
    QTimer::singleShot(0, &d, [&d] { QTest::keyClick(d.urlField(), Qt::Key_Escape); });
    EXPECT_EQ(d.exec(), 255);
    EXPECT_EQ(d.getURL(), QString());
}

TEST(UrlDialog, ActivatingAnEntryMovesIt)
{
    writeHistory({QStringLiteral("spice://a:1"), QStringLiteral("spice://b:2")});
    GetURLDialog d(nullptr);
    d.urlActivated(d.historyList()->item(1));
    EXPECT_EQ(d.urlField()->text(), QStringLiteral("spice://b:2"));
    EXPECT_EQ(rows(d), (QStringList{QStringLiteral("spice://a:1")}));
    d.urlActivated(d.historyList()->item(0));
    EXPECT_EQ(d.urlField()->text(), QStringLiteral("spice://a:1"));
    EXPECT_EQ(rows(d), (QStringList{QStringLiteral("spice://b:2")}));
    d.urlActivated(nullptr);
    EXPECT_EQ(rows(d).size(), 1);
}

TEST(UrlDialog, HistoryMenu)
{
    writeHistory({QStringLiteral("spice://a:1"), QStringLiteral("spice://b:2")});
    GetURLDialog d(nullptr);
    d.resize(400, 300);
    d.show();
    const QPoint onFirst = d.historyList()->visualItemRect(d.historyList()->item(0)).center();
    chooseInMenu([](URLMenu *m) { return m->deleteAction(); });
    d.urlMenuRequested(onFirst);
    EXPECT_EQ(rows(d), (QStringList{QStringLiteral("spice://b:2")}));

    d.urlField()->setText(QStringLiteral("spice://c:3"));
    d.saveUniqueURL();
    chooseInMenu([](URLMenu *m) { return m->clearAction(); });
    d.urlMenuRequested(onFirst);
    EXPECT_TRUE(rows(d).isEmpty());
    EXPECT_EQ(d.getURL(), QString());  // the clear empties the URL too

    URLMenu menu(nullptr);
    EXPECT_EQ(menu.getState(), 0);
    menu.actionTriggered(nullptr);
    EXPECT_EQ(menu.getState(), 0);
}

// User names, passwords and sealed parameters stay out of the history file.
TEST(UrlDialog, SecretsAreNotKept)
{
    writeHistory({QStringLiteral("spice://u:pw@old:1")});
    {
        GetURLDialog d(nullptr);
        EXPECT_TRUE(rows(d).isEmpty());
        d.saveToHistory(QStringLiteral("spice://user:secret@h:5900"));
        d.saveToHistory(QStringLiteral("kstv://viewer?data=11abc"));
        d.saveToHistory(QStringLiteral("spice://h:5900/?password=secret"));
        d.saveToHistory(QStringLiteral("spice://h:5900/?title=W&Credentials-Password=secret"));
        d.saveToHistory(QStringLiteral("spice://h:5900/?title=Workstation-01"));
        d.saveToHistory(QStringLiteral("spice://h:5900"));
    }
    EXPECT_EQ(storedHistory(), (QStringList{QStringLiteral("spice://h:5900"),
                                            QStringLiteral("spice://h:5900/?title=Workstation-01")}));
    EXPECT_FALSE(GetURLDialog::isStorable(QStringLiteral("spice://h:5900/?password=")));
    EXPECT_TRUE(viewerIni().contains(QStringLiteral("GetURLGeometry")));
}

// Every query key the viewer masks in its log keeps a URL out of the file.
TEST(UrlDialog, SecretQueryItemsAreNotKept)
{
    const struct {
        const char *url;
        bool storable;
    } cases[] = {
        {"rdp://h/?pwd=secret", false},
        {"rdp://h/?PWD=secret", false},
        {"rdp://h/?pass=secret", false},
        {"rdp://h/?%2Fp=secret", false},
        {"rdp://h/?/p:secret=", false},
        {"rdp://h/?-p=secret", false},
        {"rdp://h/?ticket=t1", false},
        {"spice://h:5900/?reconnectToken=abc", false},
        {"rdp://h/?pin=1234", false},
        {"rdp://h/?/smartcard-logon:pin=1234", false},
        {"rdp://h/?/gateway=g:gw,p:secret", false},
        {"rdp://h/?/pass-the-hash=0123abcd", false},
        {"rdp://h/?token=t&title=W", false},
        {"rdp://h/?/proxy=http://u:secret@proxy:8080", false},
        {"spice://h:5900/?password=secret", false},
        {"spice://h:5900/?title=W&Credentials-Password=secret", false},
        {"spice://h:5900/?title=passwordless", true},
        {"rdp://h/?title=W&/u=alice&/v=host:3389", true},
        {"rdp://h/?pinned=yes&passage=1&tickets=2", true},
        {"spice://h:5900", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetURLDialog::isStorable(QString::fromUtf8(c.url)), c.storable) << c.url;

    writeHistory({QStringLiteral("rdp://old/?pwd=secret"), QStringLiteral("rdp://old/")});
    {
        GetURLDialog d(nullptr);
        EXPECT_EQ(rows(d), (QStringList{QStringLiteral("rdp://old/")}));
        d.saveToHistory(QStringLiteral("rdp://h/?/p=secret"));
    }
    EXPECT_EQ(storedHistory(), (QStringList{QStringLiteral("rdp://old/")}));
}
