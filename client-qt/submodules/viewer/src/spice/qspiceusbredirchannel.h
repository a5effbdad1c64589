// Wrapper of a USB redirection channel.
#ifndef VIEWER_SPICE_QSPICEUSBREDIRCHANNEL_H
#define VIEWER_SPICE_QSPICEUSBREDIRCHANNEL_H

#include "qspicechannel.h"

class QSpiceUSBRedirChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    using QSpiceChannel::QSpiceChannel;
};

#endif
