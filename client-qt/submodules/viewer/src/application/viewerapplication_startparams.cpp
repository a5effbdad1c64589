// The start source: a sealed "kstv://" URL, a parameter file (sealed with
// "kstv_viewer_data" or not), or a plain URL; only what the client sealed is
// taken further by the entry point.
#include "application/viewerapplication.h"

#include "application/settingsourceresolver.h"
#include "launchers/paramscipher.h"

#include <liblog/log.hpp>

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

namespace {

const QString kSealedScheme = QStringLiteral("kstv://");
const QString kRdpScheme = QStringLiteral("rdp://");
const QString kSpiceScheme = QStringLiteral("spice://");
const QString kOrvaScheme = QStringLiteral("orva://");

// The token of a "kstv://" URL's "data" item.
QByteArray sealedToken(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    return QUrlQuery(parsed).queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded).toUtf8();
}

QString textUpToZero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

bool isSessionUrl(const QString &text)
{
    return text.startsWith(kRdpScheme) || text.startsWith(kSpiceScheme) || text.startsWith(kOrvaScheme);
}

} // namespace

void ViewerApplication::StartParams::detectFromSource(const QString &argument)
{
    *this = StartParams();
    source = argument;
    resolvedSource = argument;

    if (resolvedSource.startsWith(kSealedScheme)) {
        sealed = true;
        kind = Url;
        const ParamsCipher::Result opened = ParamsCipher::decrypt(sealedToken(resolvedSource));
        resolvedSource = opened.data.isNull() ? QString() : textUpToZero(opened.data);
        if (!opened.error.isEmpty()) {
            decryptionError = true;
            KSTV_LOGT(LOG_ERROR, QStringLiteral("Decryption error: %1").arg(opened.error));
            return;
        }
    }

    if (resolvedSource.startsWith(kRdpScheme)) {
        kind = Url;
        type = SESSION_RDP;
        return;
    }
    if (resolvedSource.startsWith(kSpiceScheme)) {
        kind = Url;
        type = SESSION_SPICE;
        settings = createSettings(resolvedSource);
        return;
    }
    if (resolvedSource.startsWith(kOrvaScheme)) {
        kind = Url;
        type = SESSION_ORVA;
        settings = createSettings(resolvedSource);
        return;
    }
    if (resolvedSource.isEmpty())
        return;
    QString path = resolvedSource;
    if (isAbsoluteURI(resolvedSource)) {
        const QUrl url(resolvedSource, QUrl::TolerantMode);
        if (!url.isLocalFile())
            return;
        path = url.toLocalFile();
    }

    kind = LocalFile;
    if (!QFileInfo(path).isFile())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    if (file.size() > MaxParameterBytes) {
        KSTV_LOG(LOG_ERROR, "Parameter file %s is larger than %lld bytes\n", path.toLocal8Bit().constData(),
                 static_cast<long long>(MaxParameterBytes));
        return;
    }
    rawData = file.read(MaxParameterBytes);
    file.close();

    StartParams fromData;
    fromData.detectFromData(rawData);
    data = fromData.data;
    sealed = fromData.sealed;
    decryptionError = fromData.decryptionError;
    type = fromData.type;
    settings = fromData.settings;
    // A sealed parameter file may carry a session URL instead of parameter
    // text (the RDP launcher's form when the URL must stay off the command
    // line); the URL then goes on as the source.
    if (!fromData.resolvedSource.isEmpty())
        resolvedSource = fromData.resolvedSource;
    QMap<QString, QString> &vv = settings[QStringLiteral("virt-viewer")];
    if (!vv.contains(QStringLiteral("url")))
        vv[QStringLiteral("url")] = path;
    deteteFileIfNeeded(path, settings);
    // A sealed file whose text is an RDP URL was written by the client for
    // this one start, and a URL has no "delete-this-file" to ask for its
    // removal: it goes once read, so the sealed text does not stay on disk.
    if (sealed && !decryptionError && type == SESSION_RDP && file.exists()) {
        KSTV_LOG(LOG_DEBUG, "remove '%s'\n", path.toLocal8Bit().constData());
        if (file.remove())
            KSTV_LOG(LOG_INFO, "removed '%s'\n", path.toLocal8Bit().constData());
        else
            KSTV_LOG(LOG_ERROR, "error removing '%s'\n", path.toLocal8Bit().constData());
    }
}

void ViewerApplication::StartParams::detectFromData(const QByteArray &bytes)
{
    *this = StartParams();
    kind = Data;
    rawData = bytes;
    data = bytes;
    settings = createSettingsFromData(bytes);

    const QString token = settings[QString()][QStringLiteral("kstv_viewer_data")];
    if (!token.isEmpty()) {
        sealed = true;
        // The value may also be a whole sealed URL.
        const QByteArray sealedBytes = token.startsWith(kSealedScheme) ? sealedToken(token) : token.toUtf8();
        const ParamsCipher::Result opened = ParamsCipher::decrypt(sealedBytes);
        const QString text = textUpToZero(opened.data);
        settings = createSettingsFromData(opened.data);
        if (!opened.error.isEmpty()) {
            decryptionError = true;
            KSTV_LOGT(LOG_ERROR, QStringLiteral("Decryption error: %1").arg(opened.error));
            return;
        }
        const QString url = text.trimmed();
        if (isSessionUrl(url)) {
            resolvedSource = url;
            if (url.startsWith(kRdpScheme)) {
                type = SESSION_RDP;
                settings.clear();
                return;
            }
            settings = createSettings(url);
        }
    }

    const QString t = settings[QStringLiteral("virt-viewer")][QStringLiteral("type")];
    const QString n = settings[QStringLiteral("kestravon")][QStringLiteral("transportName")];
    if (t.contains(QLatin1String("orva"), Qt::CaseInsensitive) || n.contains(QLatin1String("orva"), Qt::CaseInsensitive))
        type = SESSION_ORVA;
    else if (t.contains(QLatin1String("spice"), Qt::CaseInsensitive)
             || n.contains(QLatin1String("spice"), Qt::CaseInsensitive))
        type = SESSION_SPICE;
    else
        type = SESSION_UNKNOWN;
}
