// Wrapper of the WebDAV channel (a port channel that reports neither name nor state).
#ifndef VIEWER_SPICE_QSPICEWEBDAVCHANNEL_H
#define VIEWER_SPICE_QSPICEWEBDAVCHANNEL_H

#include "qspiceportchannel.h"

class QSpiceWebDAVChannel : public QSpicePortChannel
{
    Q_OBJECT
public:
    using QSpicePortChannel::QSpicePortChannel;
};

Q_DECLARE_METATYPE(QSpiceWebDAVChannel *)

#endif
