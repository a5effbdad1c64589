// The statistics record the session sends to the statistics window.
#ifndef VIEWER_SPICE_QSPICESESSIONSTATISTICS_H
#define VIEWER_SPICE_QSPICESESSIONSTATISTICS_H

#include <QMap>
#include <QMetaType>
#include <QPair>

struct QSpiceSessionStatistics {
    struct channel_t {
        quint32 totalReadBytes = 0;
        quint32 totalWriteBytes = 0;
        qint32 networkSecurity = 0;   // bits: 1 TLS, 2 SASL, 4 DTLS, 8 TPM
        qint32 transportStatus = 0;   // bits: 1 TCP, 2 UDP probing, 4 UDP
        float frameErrorRate = -1.0f;
        float tcpReturnThreshold = -1.0f;
        float udpReportThreshold = -1.0f;
        quint32 tcpLatency = 0;
        quint32 tcpBitrate = 0;       // main channel only
        qint32 debugParam1 = 0;       // debug mode only
        qint32 debugParam2 = 0;
    };
    int keyboardWriteBytes = 0;
    int mouseWriteBytes = 0;
    /** (channel type, channel id) -> figures. */
    QMap<QPair<int, int>, channel_t> channels;
};

Q_DECLARE_METATYPE(QSpiceSessionStatistics)

#endif
