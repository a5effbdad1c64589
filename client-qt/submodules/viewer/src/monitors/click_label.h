#pragma once

#include <QLabel>

/** A label that reports a released mouse button. */
class Click_Label : public QLabel
{
    Q_OBJECT
public:
    explicit Click_Label(QWidget *parent = nullptr);

Q_SIGNALS:
    void released();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
