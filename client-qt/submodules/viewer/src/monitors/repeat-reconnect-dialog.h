#pragma once

#include <QMessageBox>

class QPushButton;

/** Asks whether to try again after every reconnection attempt failed. */
class RepeatReconnectDialog : public QMessageBox
{
    Q_OBJECT
public:
    explicit RepeatReconnectDialog(QWidget *parent = nullptr);

    void updateInfoAccordingToWorkplaceName(const QString &name);

private:
    QPushButton *m_yesButton;
    QPushButton *m_noButton;
};
