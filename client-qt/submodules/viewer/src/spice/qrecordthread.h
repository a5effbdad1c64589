// Captures 16-bit PCM from the default input device on a thread of its own.
#ifndef VIEWER_SPICE_QRECORDTHREAD_H
#define VIEWER_SPICE_QRECORDTHREAD_H

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QByteArray>
#include <QThread>

#include <atomic>

class QRecordThread : public QThread
{
    Q_OBJECT
public:
    explicit QRecordThread(QObject *parent = nullptr);
    ~QRecordThread() override;

    void startRecord(const QAudioDeviceInfo &device, const QAudioFormat &format);
    void stopRecord();
    void setNumberFrames(int frames) { m_numberFrames.store(frames); }
    int numberFrames() const { return m_numberFrames.load(); }
    QAudioDeviceInfo getAudioDeviceInfo() const { return m_device; }
    QAudioFormat getAudioFormat() const { return m_format; }

    /** Whether a read carries no sound: every byte of it is zero. */
    static bool isSilence(const QByteArray &data);

Q_SIGNALS:
    void dataReceived(QByteArray data);

protected:
    void run() override;

private:
    QAudioDeviceInfo m_device;
    QAudioFormat m_format;
    std::atomic<int> m_numberFrames{480};
    int m_chunkSize = 0;
};

#endif
