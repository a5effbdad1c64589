// Wrapper of one cursor channel: each cursor shape as a copied image.
#ifndef VIEWER_SPICE_QSPICECURSORCHANNEL_H
#define VIEWER_SPICE_QSPICECURSORCHANNEL_H

#include "qspicechannel.h"

#include <QImage>

class QSpiceCursorChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    QSpiceCursorChannel(void *channel, QSpiceSession *session);

Q_SIGNALS:
    void cursorImageSet(QImage cursorImage, int hotX, int hotY);
};

#endif
