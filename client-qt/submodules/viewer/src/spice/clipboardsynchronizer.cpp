#include "clipboardsynchronizer.h"

#include <climits>

#include <QMimeData>
#include <QMutexLocker>
#include <QStringList>

#include <liblog/log.h>

bool ClipboardSynchronizer::resetHostData(const MimeData &data)
{
    if (!m_hostData.load())
        return false;
    m_hostData.store(false);
    QMutexLocker lock(&m_hostMutex);
    if (data == m_host)
        return false;
    m_host = data;
    return true;
}

QList<ClipboardSynchronizer::Type> ClipboardSynchronizer::getHostDataTypes() const
{
    QMutexLocker lock(&m_hostMutex);
    return m_host.keys();
}

QString ClipboardSynchronizer::getHostText() const
{
    QMutexLocker lock(&m_hostMutex);
    return m_host.value(Text).toString();
}

QImage ClipboardSynchronizer::getHostImage() const
{
    QMutexLocker lock(&m_hostMutex);
    return m_host.value(Image).value<QImage>();
}

QList<QUrl> ClipboardSynchronizer::getHostUrls() const
{
    QMutexLocker lock(&m_hostMutex);
    return m_host.value(Urls).value<QList<QUrl>>();
}

QByteArray ClipboardSynchronizer::getRichTextData() const
{
    QMutexLocker lock(&m_hostMutex);
    return m_host.value(RichText).toByteArray();
}

bool ClipboardSynchronizer::isAllowed(Type type) const
{
    // A number that is no data kind never crosses, whatever the policy.
    if (type != Text && type != Image && type != Urls && type != RichText)
        return false;
    if (!m_allowedTypesOnly)
        return true;
    if (m_allowedTypes.isEmpty())
        return m_allTypesAllowed;
    return m_allowedTypes.contains((int)type);
}

void ClipboardSynchronizer::adjustText(QString &text) const
{
    if (m_textMaxLen > 0 && text.size() > m_textMaxLen)
        text.truncate(m_textMaxLen);
}

ClipboardSynchronizer::MimeData ClipboardSynchronizer::convertFromQMimeData(const QMimeData &mimeData)
{
    MimeData data;
    if (mimeData.hasUrls())
        data[Urls] = QVariant::fromValue(mimeData.urls());
    if (mimeData.hasText())
        data[Text] = mimeData.text();
    if (mimeData.hasImage()) {
        if (mimeData.formats().contains(QStringLiteral("image/bmp"))) {
            const QByteArray bytes = mimeData.data(QStringLiteral("image/bmp"));
            if (!bytes.isEmpty())
                data[Image] = QImage::fromData(bytes);
        } else {
            const QVariant image = mimeData.imageData();
            if (image.isValid())
                data[Image] = image;
        }
    }
    for (const char *format : {"Rich Text Format", "RichText Format", "text/rtf", "text/richtext"}) {
        if (mimeData.hasFormat(QLatin1String(format)))
            data[RichText] = mimeData.data(QLatin1String(format));
    }
    return data;
}

const QSet<int> &ClipboardSynchronizer::getKnownTypes()
{
    static const QSet<int> known{None, Text, RichText, Image, Urls};
    return known;
}

bool setClipboardSizeLimit(ClipboardSynchronizer &model, const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    const int n = trimmed.toInt(&ok, 10);
    // Kibibytes of text; a limit beyond the counter's range stays at its end.
    if (ok)
        model.setTextMaxLen(int(qBound<qint64>(INT_MIN, qint64(n) * 1024, INT_MAX)));
    KSTV_LOG(LOG_INFO, "Clipboard set text max len: %s in[%s], value[%d]\n", ok ? "YES" : "NO",
             text.toUtf8().constData(), model.getTextMaxLen());
    return ok;
}

bool setClipboardFilterRestrict(ClipboardSynchronizer &model, const QString &text)
{
    const QString trimmed = text.trimmed();
    const bool ok = trimmed == QLatin1String("0") || trimmed == QLatin1String("1");
    if (ok)
        model.setAllowedTypesOnly(trimmed == QLatin1String("1"));
    KSTV_LOG(LOG_INFO, "Clipboard set allowed types only: %s in[%s], value[%s]\n", ok ? "YES" : "NO",
             text.toUtf8().constData(), model.isAllowedTypesOnly() ? "true" : "false");
    return ok;
}

bool setClipboardFilter(ClipboardSynchronizer &model, const QString &text)
{
    const QString trimmed = text.trimmed();
    QStringList unknown;
    if (trimmed.isEmpty()) {
        KSTV_LOG(LOG_INFO, "Clipboard set allowed types: %s in[%s], unknown[%s], value[%s]\n", "NO",
                 text.toUtf8().constData(), "", "");
        return false;
    }
    QSet<int> types;
    bool all = false;  // "0": every type
    for (const QString &raw : trimmed.split(QLatin1Char(','))) {
        const QString part = raw.trimmed();
        if (part.isEmpty())
            continue;
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!ok) {
            unknown << part;
        } else if (value == 0) {
            all = true;
            types.clear();
            unknown.clear();
            break;
        } else if (ClipboardSynchronizer::getKnownTypes().contains(value)) {
            types.insert(value);
        } else {
            unknown << part;
        }
    }
    model.setAllowedTypes(types);
    // Only "0" opens every type; only unknown or malformed entries leave the
    // set empty and so let nothing through rather than everything.
    model.setAllTypesAllowed(all);
    QStringList values;
    for (int t : types)
        values << QString::number(t);
    KSTV_LOG(LOG_INFO, "Clipboard set allowed types: %s in[%s], unknown[%s], value[%s]\n", "YES",
             text.toUtf8().constData(), unknown.join(QLatin1Char(',')).toUtf8().constData(),
             values.join(QLatin1Char(',')).toUtf8().constData());
    return true;
}
