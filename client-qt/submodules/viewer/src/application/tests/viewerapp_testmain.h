// The start of a test program that runs its tests inside one application
// object: the offscreen platform, a configuration home and runtime folder of
// its own, and the test log read back after the application moved it.
#ifndef KSTV_VIEWER_TESTS_VIEWERAPP_TESTMAIN_H
#define KSTV_VIEWER_TESTS_VIEWERAPP_TESTMAIN_H

#include "application/viewerapplication.h"
#include "viewertesting_support.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace viewertesting {

/**
 * Answers each modal message box the application runs (exec), as a user
 * pressing Return does: its default button, else its first one. A test that
 * wants another answer gives it first (a zero timer started before the box).
 */
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(QObject *parent = nullptr) : QObject(parent) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = event->type() == QEvent::Show ? qobject_cast<QMessageBox *>(watched) : nullptr;
        if (box == nullptr || !box->isWindow() || box->windowModality() != Qt::ApplicationModal)
            return false;
        QPointer<QMessageBox> shown(box);
        QTimer::singleShot(0, this, [shown] {
            if (!shown || !shown->isVisible())
                return;
            QAbstractButton *button = shown->defaultButton();
            if (button == nullptr && !shown->buttons().isEmpty())
                button = shown->buttons().first();
            if (button != nullptr)
                button->click();
        });
        return false;
    }
};

/** Gives the boxes shown while it lives to @p answer, ahead of the BoxAnswerer. */
class BoxCatcher : public QObject
{
public:
    explicit BoxCatcher(std::function<void(QMessageBox *)> answer) : m_answer(std::move(answer))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = event->type() == QEvent::Show ? qobject_cast<QMessageBox *>(watched) : nullptr;
        if (box == nullptr || !box->isWindow())
            return false;
        QPointer<QMessageBox> shown(box);
        QTimer::singleShot(0, this, [this, shown] {
            if (shown && shown->isVisible())
                m_answer(shown);
        });
        return false;
    }

private:
    std::function<void(QMessageBox *)> m_answer;
};

} // namespace viewertesting

/** Runs every test with the application made of @p parts; @p prepare sees it first.
 *  The boxes the application shows are answered (viewertesting::BoxAnswerer). */
inline int runViewerAppTests(int argc, char **argv, CliSettings cli, ViewerParts parts,
                             const std::function<void(ViewerApplication &)> &prepare = {})
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir configHome;
    setenv("XDG_CONFIG_HOME", qPrintable(configHome.path()), 1);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome.path());
    QTemporaryDir runtimeHome;
    setenv("XDG_RUNTIME_DIR", qPrintable(runtimeHome.path()), 1);
    viewertesting::TestLog::instance();
    ViewerApplication application(argc, argv, cli, std::move(parts));
    // The application object moved the log to its own file; the test reads
    // its own again.
    viewertesting::TestLog::instance().reopen();
    viewertesting::BoxAnswerer answerer;
    if (prepare)
        prepare(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#endif
