// The printers dialog, offscreen: list order, policy greying, what Ok,
// Cancel and Escape report, and the remembered geometry.
#include "vmprinterswidget.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using List = QVector<QPair<QString, bool>>;

class PrintersDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        static int argc = 1;
        static char name[] = "t";
        static char *argv[] = {name};
        app = new QApplication(argc, argv);
        qRegisterMetaType<List>("QVector<QPair<QString,bool>>");
    }
    // Within main, not among the exit-time destructors: after Qt's own
    // globals had gone, the application could no longer free its fonts.
    static void TearDownTestSuite()
    {
        delete app;
        app = nullptr;
    }
    static QApplication *app;
    const List list{{QStringLiteral("A"), false}, {QStringLiteral("B"), true}, {QStringLiteral("C"), false},
                    {QStringLiteral("D"), true}};
};

QApplication *PrintersDialog::app = nullptr;

static QStringList texts(QListWidget *l)
{
    QStringList out;
    for (int i = 0; i < l->count(); ++i)
        out << l->item(i)->text();
    return out;
}

TEST_F(PrintersDialog, OfferedFirstAndOkReportsChecks)
{
    VmPrintersWidget w(true);
    QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
    w.onUpdatePrinterList(list);
    EXPECT_EQ(texts(w.list()), (QStringList{QStringLiteral("B"), QStringLiteral("D"), QStringLiteral("A"), QStringLiteral("C")}));
    w.list()->item(0)->setCheckState(Qt::Unchecked);
    w.show();
    w.findChild<QPushButton *>(QStringLiteral("okButton"))->click();
    ASSERT_EQ(spy.size(), 1);
    const List expected{{QStringLiteral("B"), false}, {QStringLiteral("D"), true}, {QStringLiteral("A"), false}, {QStringLiteral("C"), false}};
    EXPECT_EQ(spy.at(0).at(0).value<List>(), expected);
    EXPECT_EQ(w.result(), QDialog::Accepted);
}

TEST_F(PrintersDialog, CancelWithdrawsEveryPrinterWhenEditable)
{
    VmPrintersWidget w(true);
    QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
    w.onUpdatePrinterList(list);
    w.show();
    w.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    ASSERT_EQ(spy.size(), 2);   // the closing first, then the Cancel list
    EXPECT_TRUE(spy.at(0).at(0).value<List>().isEmpty());
    for (const auto &pair : spy.at(1).at(0).value<List>())
        EXPECT_FALSE(pair.second);
    EXPECT_EQ(spy.at(1).at(0).value<List>().size(), 4);
}

TEST_F(PrintersDialog, PolicyGreysOutAndCancelKeepsState)
{
    VmPrintersWidget w(false);
    QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
    w.onUpdatePrinterList({{QStringLiteral("A"), true}, {QStringLiteral("B"), true}});
    for (int i = 0; i < w.list()->count(); ++i) {
        EXPECT_FALSE(w.list()->item(i)->flags() & Qt::ItemIsEnabled);
        EXPECT_EQ(w.list()->item(i)->toolTip(), QStringLiteral("Restricted by policy"));
    }
    w.show();
    w.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    ASSERT_EQ(spy.size(), 2);
    for (const auto &pair : spy.at(1).at(0).value<List>())
        EXPECT_TRUE(pair.second);
}

TEST_F(PrintersDialog, EscapeReportsNothingAndGeometryIsRemembered)
{
    {
        VmPrintersWidget w(true);
        QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
        w.setGeometry(40, 50, 321, 234);
        w.show();
        w.reject();
        ASSERT_EQ(spy.size(), 1);
        EXPECT_TRUE(spy.at(0).at(0).value<List>().isEmpty());
    }
    VmPrintersWidget again(true);
    EXPECT_EQ(again.size(), QSize(321, 234));
}
