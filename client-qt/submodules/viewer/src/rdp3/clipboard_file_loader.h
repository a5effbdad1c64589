#pragma once

// Downloads the files the server put on its clipboard into a local folder:
// per file its size, then its bytes in chunks of 4000, written under the
// name plus ".tmp" until complete. The loader only emits requests and takes
// answers; the clipboard channel (Clipboard) carries them.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVector>

class QFile;
class QTimer;

class ClipboardFileLoader : public QObject
{
    Q_OBJECT
public:
    struct Item
    {
        quint32 isFile = 1;  ///< 1 a file, 0 a directory
        QString name;        ///< relative path as the server sent it (backslashes)
        quint64 size = 0;
        quint64 creationTime = 0; ///< FILETIME, 0 when absent
        quint64 accessTime = 0;
        quint64 writeTime = 0;
        bool operator==(const Item &o) const
        {
            return isFile == o.isFile && name == o.name && size == o.size && creationTime == o.creationTime
                && accessTime == o.accessTime && writeTime == o.writeTime;
        }
    };

    static const QString suffix;
    /** 1601-01-01 00:00 UTC, the FILETIME epoch. */
    static const QDateTime &baseDateTime();
    /** A name that stays below the target folder: relative, no drive, no UNC
     *  prefix, no "." or ".." step, no empty step, no control characters. */
    static bool isSafeName(const QString &name);

    explicit ClipboardFileLoader(QObject *parent = nullptr);
    ~ClipboardFileLoader() override;

    /** Begins the download of the list into @p dir. Called from another
     *  thread, the start is handed to the loader's own thread and true means
     *  it was queued; errors then come through errorOccurred. */
    bool start(const QString &dir);
    bool start(const QString &dir, const QVector<Item> &items);
    /** Refused (false) during a download and for a list with an unsafe name. */
    bool setItemList(const QVector<Item> &items);
    QVector<Item> getItemList() const { return m_items; }
    QString getCurrentDownloadPath() const { return m_downloadPath; }
    bool isInProgress() const { return m_inProgress; }

public Q_SLOTS:
    void stop();
    void finishFileDownloading();
    void currentItemUpdateSize(int streamId, qulonglong newItemSize);
    void currentItemHandleContents(int streamId, const QByteArray &data);
    /** The server refused a request of the current file: the download ends with an error. */
    void currentItemFailed(int streamId);
    void onRepeatTimerTimeout();

Q_SIGNALS:
    void sizeRequested(int streamId, int itemIdex);
    void contentsRequested(int streamId, int itemIndex, qulonglong itemOffset, qulonglong dataCount = 4000);
    void progress(qulonglong current, qulonglong total);
    void completed();
    void stopped();
    void errorOccurred(QString message);

private:
    bool startHere(const QString &dir);
    void startLoadNewFile(int from);
    void stopSequence();
    void fail(const QString &message);
    QString targetPath(const QString &name) const;
    bool insideTarget(const QString &path) const;

    bool m_inProgress = false;
    QString m_downloadPath;
    QString m_canonicalRoot;
    QVector<Item> m_items;
    int m_currentIndex = -1;
    int m_streamId = 0;
    QFile *m_currentFile = nullptr;
    QTimer *m_repeatTimer = nullptr;
    quint64 m_downloadedSize = 0;
    quint64 m_totalSize = 0;
};

Q_DECLARE_METATYPE(ClipboardFileLoader::Item)
