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
