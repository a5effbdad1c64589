#pragma once

#include <QMessageBox>

class QPushButton;

/**
 * Progress of an automatic reconnection: the current attempt and the number of attempts
 * with a small dot animation, and a Cancel button. When every attempt failed it asks
 * whether to try again and reports the answer (1 yes, 0 no).
 */
class ReconnectWindow : public QMessageBox
{
    Q_OBJECT
public:
    explicit ReconnectWindow(QWidget *parent = nullptr);

    /**
     * A window for workplace @p workplaceName that follows the reconnection of @p session (a
     * session or its thread, with the signals reconnectAttemptsStatusChanged, reconnectSuccess
     * and reconnectFailed); the answer after the last attempt goes to the session's
     * mustRepeatReconnectResultReceived.
     */
    template <class Session>
    static ReconnectWindow *following(Session *session, const QString &workplaceName)
    {
        auto *window = new ReconnectWindow();
        window->setWorkplaceName(workplaceName);
        connect(session, &Session::reconnectAttemptsStatusChanged, window,
                &ReconnectWindow::updateReconnectAttemptsSatus);
        connect(session, &Session::reconnectSuccess, window, &ReconnectWindow::receiveDoneReconnect);
        connect(session, &Session::reconnectFailed, window, &ReconnectWindow::receiveNotDoneRecconnect);
        connect(window, &ReconnectWindow::sendMustRepeatReconnectResult, session,
                &Session::mustRepeatReconnectResultReceived);
        return window;
    }

    void setWorkplaceName(const QString &name);
    /** Shows the info text with @p dots visible dots (1 to 3); other values change nothing. */
    void setInfoTextWithDots(unsigned char dots);

public Q_SLOTS:
    void updateReconnectAttemptsSatus(int currentAttempt, int amountAttempts);
    void receiveDoneReconnect();
    void receiveNotDoneRecconnect();
    void clickCancelButton();
    void dotAnimation();

Q_SIGNALS:
    void cancelReconnect();
    void sendMustRepeatReconnectResult(int result);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QPushButton *m_cancelButton;
    QString m_workplaceName;
    QString m_infoText;
    unsigned char m_dotCount = 1;
};
