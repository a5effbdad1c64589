#include "reconnect-window.h"

#include <QPointer>

#include "repeat-reconnect-dialog.h"

#include <QIcon>
#include <QPushButton>
#include <QTimer>

ReconnectWindow::ReconnectWindow(QWidget *parent)
    : QMessageBox(parent)
    , m_cancelButton(new QPushButton(tr("Cancel"), this))
    , m_infoText(tr("Reconnect, attempt 1/10"))
{
    setWindowTitle(tr("Reconnect"));
    // The text carries markup for the dots; the workplace name is escaped into it.
    setTextFormat(Qt::RichText);
    setInfoTextWithDots(1);
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    connect(m_cancelButton, &QPushButton::clicked, this, &ReconnectWindow::clickCancelButton);
    addButton(m_cancelButton, QMessageBox::RejectRole);
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &ReconnectWindow::dotAnimation);
    timer->start(1000);
    setIcon(QMessageBox::Information);
    setDefaultButton(m_cancelButton);
    setEscapeButton(m_cancelButton);
}

void ReconnectWindow::setWorkplaceName(const QString &name)
{
    m_workplaceName = name;
    m_infoText = name.isEmpty() ? tr("Reconnect, attempt 1/10")
                                : tr("Reconnect to \"%1\", attempt 1/10").arg(name.toHtmlEscaped());
    setInfoTextWithDots(1);
    m_dotCount = 1;
}

void ReconnectWindow::setInfoTextWithDots(unsigned char dots)
{
    if (dots < 1 || dots > 3)
        return;
    const QString visible = QString(dots, QLatin1Char('.'));
    const QString hidden = QString(3 - dots, QLatin1Char('.'));
    setText(m_infoText + QStringLiteral("%1<span style='color:rgba(0, 0, 0, 0);'>%2</span>").arg(visible, hidden));
}

void ReconnectWindow::updateReconnectAttemptsSatus(int currentAttempt, int amountAttempts)
{
    if (m_workplaceName.isEmpty())
        m_infoText = tr("Reconnect, attempt %1/%2").arg(currentAttempt).arg(amountAttempts);
    else
        m_infoText = tr("Reconnect to \"%1\", attempt %2/%3")
                         .arg(m_workplaceName.toHtmlEscaped())
                         .arg(currentAttempt)
                         .arg(amountAttempts);
    setInfoTextWithDots(1);
    m_dotCount = 1;
    if (!isVisible()) {
        QTimer::singleShot(0, this, [this]() { raise(); });
        show();
    }
}

void ReconnectWindow::receiveDoneReconnect()
{
    if (isVisible())
        hide();
}

void ReconnectWindow::receiveNotDoneRecconnect()
{
    if (isVisible())
        hide();
    RepeatReconnectDialog dialog(nullptr);
    dialog.updateInfoAccordingToWorkplaceName(m_workplaceName);
    QTimer::singleShot(0, &dialog, [&dialog]() { dialog.raise(); });
    // The viewer may end while the question waits (its time-out, the session
    // closed): the nested loop then returns after this window has gone.
    const QPointer<ReconnectWindow> self(this);
    dialog.exec();
    if (!self)
        return;
    QAbstractButton *clicked = dialog.clickedButton();
    const bool yes = clicked && dialog.buttonRole(clicked) == QMessageBox::YesRole;
    Q_EMIT sendMustRepeatReconnectResult(yes ? 1 : 0);
}

void ReconnectWindow::clickCancelButton()
{
    Q_EMIT cancelReconnect();
}

void ReconnectWindow::dotAnimation()
{
    if (!isVisible())
        return;
    setInfoTextWithDots(m_dotCount);
    if (++m_dotCount > 3)
        m_dotCount = 1;
}

void ReconnectWindow::closeEvent(QCloseEvent *event)
{
    Q_EMIT cancelReconnect();
    QMessageBox::closeEvent(event);
}
