// The clipboard model shared by a clipboard exchange and the GUI thread:
// the last host snapshot, the host/guest change flags and the policy.
#ifndef VIEWER_SPICE_CLIPBOARDSYNCHRONIZER_H
#define VIEWER_SPICE_CLIPBOARDSYNCHRONIZER_H

#include <QImage>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QSet>
#include <QUrl>
#include <QVariant>

#include <atomic>

class QMimeData;

class ClipboardSynchronizer
{
public:
    // Every int is a value of the type: numbers from the guest or the policy that name no kind stay representable.
    enum Type : int { None = 0, Text = 1, Image = 2, Urls = 3, RichText = 4 };
    typedef QMap<Type, QVariant> MimeData;

    ClipboardSynchronizer() = default;
    ClipboardSynchronizer(const ClipboardSynchronizer &) = delete;
    ClipboardSynchronizer &operator=(const ClipboardSynchronizer &) = delete;

    void setHostData() { m_hostData.store(true); }
    /** Takes over @p data when the host changed since the last call and the data differ. */
    bool resetHostData(const MimeData &data);
    void setGuestData() { m_guestData.store(true); }
    /** Clears the guest-data flag; whether it was set. */
    bool resetGuestData() { return m_guestData.exchange(false); }

    QList<Type> getHostDataTypes() const;
    QString getHostText() const;
    QImage getHostImage() const;
    QList<QUrl> getHostUrls() const;
    QByteArray getRichTextData() const;

    bool isAllowed(Type type) const;
    void setTextMaxLen(int len) { m_textMaxLen = len; }
    int getTextMaxLen() const { return m_textMaxLen; }
    void setAllowedTypesOnly(bool on) { m_allowedTypesOnly = on; }
    bool isAllowedTypesOnly() const { return m_allowedTypesOnly; }
    void setAllowedTypes(const QSet<int> &types) { m_allowedTypes = types; }
    QSet<int> getAllowedTypes() const { return m_allowedTypes; }
    /**
     * The filter "0" lifts the type restriction. Without it an empty allowed
     * set lets nothing through while the switch is on: a restriction that
     * names no type it knows (none given, only malformed or unknown entries)
     * fails closed.
     */
    void setAllTypesAllowed(bool all) { m_allTypesAllowed = all; }
    bool isAllTypesAllowed() const { return m_allTypesAllowed; }
    void adjustText(QString &text) const;

    static MimeData convertFromQMimeData(const QMimeData &mimeData);
    static const QSet<int> &getKnownTypes();

private:
    std::atomic<bool> m_hostData{false};
    MimeData m_host;
    mutable QMutex m_hostMutex;
    std::atomic<bool> m_guestData{false};
    int m_textMaxLen = 0;
    bool m_allowedTypesOnly = false;
    QSet<int> m_allowedTypes;
    bool m_allTypesAllowed = false;
};

Q_DECLARE_METATYPE(ClipboardSynchronizer::Type)
Q_DECLARE_METATYPE(ClipboardSynchronizer::MimeData)

bool setClipboardSizeLimit(ClipboardSynchronizer &model, const QString &text);
bool setClipboardFilterRestrict(ClipboardSynchronizer &model, const QString &text);
bool setClipboardFilter(ClipboardSynchronizer &model, const QString &text);

#endif
