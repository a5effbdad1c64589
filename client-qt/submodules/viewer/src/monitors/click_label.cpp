#include "click_label.h"

#include <QMouseEvent>

Click_Label::Click_Label(QWidget *parent)
    : QLabel(parent)
{
}

void Click_Label::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease)
        Q_EMIT released();
}
