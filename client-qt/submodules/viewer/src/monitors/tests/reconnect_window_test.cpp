// The reconnection progress box and the repeat question.
#include "click_label.h"
#include "reconnect-window.h"
#include "repeat-reconnect-dialog.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

QString dots(int visible)
{
    return QString(visible, QLatin1Char('.')) + QStringLiteral("<span style='color:rgba(0, 0, 0, 0);'>") +
           QString(3 - visible, QLatin1Char('.')) + QStringLiteral("</span>");
}

// Answers the next modal message box: presses the button with @p text, or Escape when empty.
void answerNextQuestion(const QString &text)
{
    QTimer::singleShot(50, [text]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextQuestion(text);
            return;
        }
        if (text.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *button : box->buttons())
            if (button->text() == text)
                button->click();
    });
}

} // namespace

TEST(ReconnectWindow, ProgressTextsAndDots)
{
    ReconnectWindow window;
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect, attempt 1/10") + dots(1));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Reconnect"));

    window.setWorkplaceName(QStringLiteral("Office"));
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"Office\", attempt 1/10") + dots(1));
    window.updateReconnectAttemptsSatus(2, 5);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"Office\", attempt 2/5") + dots(1));

    window.dotAnimation();
    window.dotAnimation();
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"Office\", attempt 2/5") + dots(2));
    window.dotAnimation();
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"Office\", attempt 2/5") + dots(3));
    window.dotAnimation();
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"Office\", attempt 2/5") + dots(1));
    window.setInfoTextWithDots(0);
    window.setInfoTextWithDots(4);
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"Office\", attempt 2/5") + dots(1));

    // A name from the broker never becomes markup.
    window.setWorkplaceName(QStringLiteral("<b>R&D</b>"));
    window.updateReconnectAttemptsSatus(3, 5);
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect to \"&lt;b&gt;R&amp;D&lt;/b&gt;\", attempt 3/5") + dots(1));

    window.setWorkplaceName(QString());
    window.updateReconnectAttemptsSatus(4, 5);
    EXPECT_EQ(window.text(), QStringLiteral("Reconnect, attempt 4/5") + dots(1));

    QSignalSpy cancel(&window, &ReconnectWindow::cancelReconnect);
    window.close();
    EXPECT_EQ(cancel.count(), 1);
    window.updateReconnectAttemptsSatus(5, 5);
    window.receiveDoneReconnect();
    EXPECT_FALSE(window.isVisible());
}

TEST(ReconnectWindow, RepeatQuestionAnswers)
{
    ReconnectWindow window;
    window.setWorkplaceName(QStringLiteral("Office"));
    window.updateReconnectAttemptsSatus(10, 10);
    QSignalSpy answers(&window, &ReconnectWindow::sendMustRepeatReconnectResult);

    answerNextQuestion(QStringLiteral("Yes"));
    window.receiveNotDoneRecconnect();
    EXPECT_FALSE(window.isVisible());
    answerNextQuestion(QString());
    window.receiveNotDoneRecconnect();
    answerNextQuestion(QStringLiteral("No"));
    window.receiveNotDoneRecconnect();
    ASSERT_EQ(answers.count(), 3);
    EXPECT_EQ(answers.at(0).at(0).toInt(), 1);
    EXPECT_EQ(answers.at(1).at(0).toInt(), 0);
    EXPECT_EQ(answers.at(2).at(0).toInt(), 0);
}

TEST(RepeatReconnectDialog, QuestionTexts)
{
    RepeatReconnectDialog dialog;
    dialog.updateInfoAccordingToWorkplaceName(QStringLiteral("<i>Office</i>"));
    EXPECT_EQ(dialog.text(), QStringLiteral("Restore conection to \"<i>Office</i>\" failed.\nTry again?"));
    EXPECT_EQ(dialog.textFormat(), Qt::PlainText);
    dialog.updateInfoAccordingToWorkplaceName(QString());
    EXPECT_EQ(dialog.text(), QStringLiteral("Failed to restore connection. \nTry again?"));
}

TEST(ClickLabel, ReportsRelease)
{
    Click_Label label;
    QSignalSpy released(&label, &Click_Label::released);
    QTest::mousePress(&label, Qt::LeftButton);
    EXPECT_EQ(released.count(), 0);
    QTest::mouseRelease(&label, Qt::LeftButton);
    EXPECT_EQ(released.count(), 1);
}
