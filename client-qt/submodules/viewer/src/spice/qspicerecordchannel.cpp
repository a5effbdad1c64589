#include "qspicerecordchannel.h"

#include "qrecordthread.h"

#include "pcmformat.h"

#include <QAudioDeviceInfo>
#include <QTime>

#include <liblog/log.h>

#include <spice-client.h>

class QSpiceRecordChannelHelper
{
public:
    static void extraParams(SpiceChannel *, guint frames, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s\n", "static void QSpiceRecordChannelHelper::extraParams(SpiceChannel*, guint, gpointer)");
        auto *self = static_cast<QSpiceRecordChannel *>(data);
        if (self == nullptr || self->m_thread == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null object\n", "QSpiceRecordChannelHelper::extraParams");
            return;
        }
        if (frames == 0 || frames > 48000) {
            KSTV_LOG(LOG_ERROR, "[record] frame count %u refused\n", frames);
            return;
        }
        self->m_thread->setNumberFrames((int)frames);
    }
    static void recordStart(SpiceChannel *, gint format, gint channels, gint rate, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s\n",
                 "static void QSpiceRecordChannelHelper::recordStart(SpiceChannel*, gint, gint, gint, gpointer)");
        auto *self = static_cast<QSpiceRecordChannel *>(data);
        if (self == nullptr)
            return;
        if (self->m_thread == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null object\n", "QSpiceRecordChannelHelper::recordStart");
            return;
        }
        if (format != 1)
            return;
        const QAudioFormat wanted = spicePcmFormat(channels, rate);
        const QAudioDeviceInfo device = QAudioDeviceInfo::defaultInputDevice();
        QAudioFormat using_ = wanted;
        if (!device.isNull() && !device.isFormatSupported(wanted)) {
            const QAudioFormat nearest = device.nearestFormat(wanted);
            // Only samples in the layout the guest expects are sent.
            if (nearest.sampleSize() != 16 || nearest.sampleType() != QAudioFormat::SignedInt ||
                nearest.channelCount() != channels || nearest.sampleRate() != rate) {
                KSTV_LOG(LOG_ERROR, "[record] the device records no format the guest takes, recording not started\n");
                return;
            }
            using_ = nearest;
        }
        self->m_thread->startRecord(device, using_);
    }
    static void recordStop(SpiceChannel *, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s\n", "static void QSpiceRecordChannelHelper::recordStop(SpiceChannel*, gpointer)");
        auto *self = static_cast<QSpiceRecordChannel *>(data);
        if (self == nullptr || self->m_thread == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null object\n", "QSpiceRecordChannelHelper::recordStop");
            return;
        }
        self->m_thread->stopRecord();
    }
};

QSpiceRecordChannel::QSpiceRecordChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
    , m_thread(new QRecordThread)
{
    connect(m_thread, &QRecordThread::dataReceived, this, &QSpiceRecordChannel::sendRecordData);
    g_signal_connect(channel, "record-extra-params", G_CALLBACK(QSpiceRecordChannelHelper::extraParams), this);
    g_signal_connect(channel, "record-start", G_CALLBACK(QSpiceRecordChannelHelper::recordStart), this);
    g_signal_connect(channel, "record-stop", G_CALLBACK(QSpiceRecordChannelHelper::recordStop), this);
}

QSpiceRecordChannel::~QSpiceRecordChannel()
{
    delete m_thread;
}

void QSpiceRecordChannel::enableMic(bool enable)
{
    KSTV_LOG(LOG_INFO, "%s %s\n", "void QSpiceRecordChannel::enableMic(bool)", enable ? "true" : "false");
    m_muted.store(!enable);
}

void QSpiceRecordChannel::sendRecordData(QByteArray data)
{
    if (m_muted.load() || m_gobject == nullptr || data.isEmpty())
        return;
    const QTime now = QTime::currentTime();
    const guint32 time = now.isValid() ? (guint32)now.msecsSinceStartOfDay() : 0;
    spice_record_channel_send_data(reinterpret_cast<SpiceRecordChannel *>(m_gobject), data.data(), (gsize)data.size(),
                                   time);
}

void QSpiceRecordChannel::stopRecord()
{
    KSTV_LOG(LOG_INFO, "%s\n", "void QSpiceRecordChannel::stopRecord()");
    if (m_thread)
        m_thread->stopRecord();
}
