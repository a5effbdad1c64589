// Wrapper of the record channel: microphone capture sent while the user
// forwards the microphone.
#ifndef VIEWER_SPICE_QSPICERECORDCHANNEL_H
#define VIEWER_SPICE_QSPICERECORDCHANNEL_H

#include "qspicechannel.h"

#include <QByteArray>

#include <atomic>

class QRecordThread;

class QSpiceRecordChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    QSpiceRecordChannel(void *channel, QSpiceSession *session);
    ~QSpiceRecordChannel() override;

    void sendRecordData(QByteArray data);
    void stopRecord();
    bool isMuted() const { return m_muted.load(); }
    QRecordThread *thread() const { return m_thread; }

public Q_SLOTS:
    void enableMic(bool enable);

private:
    friend class QSpiceRecordChannelHelper;
    QRecordThread *m_thread;
    std::atomic<bool> m_muted{true};
};

#endif
