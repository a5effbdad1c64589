#include "qrecordthread.h"

#include <QAudioInput>
#include <QCoreApplication>

#include <liblog/log.h>

QRecordThread::QRecordThread(QObject *parent)
    : QThread(parent)
{
}

QRecordThread::~QRecordThread()
{
    requestInterruption();
    wait();
}

bool QRecordThread::isSilence(const QByteArray &data)
{
    // The whole read decides: a quiet start and end do not make a sound silent.
    for (char c : data)
        if (c != 0)
            return false;
    return true;
}

void QRecordThread::startRecord(const QAudioDeviceInfo &device, const QAudioFormat &format)
{
    if (isRunning())
        return;
    m_device = device;
    m_format = format;
    if (device.isNull() || !format.isValid() || !device.isFormatSupported(format))
        return;
    start(QThread::InheritPriority);
}

void QRecordThread::stopRecord()
{
    requestInterruption();
    wait();
}

void QRecordThread::run()
{
    KSTV_LOG(LOG_DEBUG, "%s start\n", "virtual void QRecordThread::run()");
    QAudioInput input(m_device, m_format);
    QIODevice *stream = input.start();
    if (stream == nullptr) {
        KSTV_LOG(LOG_DEBUG, "%s input device start fail\n", "virtual void QRecordThread::run()");
        return;
    }
    m_chunkSize = m_format.channelCount() * numberFrames() * 2;
    KSTV_LOG(LOG_INFO, "Record: chunkSize %d\n", m_chunkSize);
    while (!isInterruptionRequested()) {
        // The pull-mode input fills its buffer from this thread's events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const QByteArray data = stream->read(m_chunkSize);
        if (data.isEmpty()) {
            msleep(5);
            continue;
        }
        if (isSilence(data))
            continue;
        Q_EMIT dataReceived(data);
    }
    stream->close();
    input.stop();
    KSTV_LOG(LOG_DEBUG, "%s finish\n", "virtual void QRecordThread::run()");
}
