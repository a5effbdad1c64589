#include "gsconverter.h"

#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <liblog/log.h>

#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>

namespace {
constexpr int kQuit = -101;
}

bool GSConverter::checkVersion()
{
    gsapi_revision_t rev;
    if (gsapi_revision(&rev, sizeof(rev)) != 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript revision structure size is incorrect\n");
        return false;
    }
    if (revisionAccepted(rev.revision)) {
        KSTV_LOG(LOG_DEBUG, "Ghostscript revision number %ld is valid\n", (long)rev.revision);
        return true;
    }
    KSTV_LOG(LOG_ERROR, "Ghostscript revision number %ld is NOT valid, required greater than or equal %d\n",
             (long)rev.revision, 10000);
    return false;
}

QString GSConverter::outputPathFor(const QString &input)
{
    const QFileInfo in(input);
    const QString stem = in.absolutePath() + QLatin1Char('/') + in.fileName().section(QLatin1Char('.'), 0, 0);
    QString out = stem + QStringLiteral(".pdfwrite");
    for (int n = 1; QFileInfo::exists(out); ++n)
        out = stem + QStringLiteral("_%1.pdfwrite").arg(n);
    return out;
}

static void logOutput(int level, const char *prefix, const char *str, int len)
{
    QByteArray text(str, len > 0 ? len : 0);
    text.replace('\n', ' ');
    KSTV_LOG(level, "%s%s\n", prefix, text.constData());
}

int GSConverter::gsdllStdout(void *, const char *str, int len)
{
    logOutput(LOG_DEBUG, "Ghostscript output - ", str, len);
    return len;
}

int GSConverter::gsdllStderr(void *, const char *str, int len)
{
    logOutput(LOG_ERROR, "Ghostscript error - ", str, len);
    return len;
}

QString GSConverter::convert2PdfWrite(const QString &input)
{
    const QFileInfo in(input);
    if (!in.exists() || !in.isFile() || !in.isReadable())
        KSTV_LOG(LOG_ERROR, "GSConverter error - input file name incorrect\n");
    const QString output = outputPathFor(input);
    // The document comes from the guest: Ghostscript runs with file access
    // limited to its input and output (-dSAFER).
    QVector<QByteArray> args{QByteArray(), QByteArrayLiteral("-dSAFER"), QByteArrayLiteral("-dNOPAUSE"),
                             QByteArrayLiteral("-dBATCH"), QByteArrayLiteral("-sDEVICE=pdfwrite"),
                             QByteArrayLiteral("-r300"), ("-sOutputFile=" + output).toUtf8(), input.toUtf8()};
    QVector<char *> argv;
    for (QByteArray &a : args)
        argv.append(a.data());

    void *instance = nullptr;
    const int created = gsapi_new_instance(&instance, nullptr);
    if (created < 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while initilizing - %d\n", created);
        return QString();
    }
    gsapi_set_stdio(instance, nullptr, &GSConverter::gsdllStdout, &GSConverter::gsdllStderr);
    int code = gsapi_set_arg_encoding(instance, GS_ARG_ENCODING_UTF8);
    if (code == 0)
        code = gsapi_init_with_args(instance, argv.size(), argv.data());
    const int exitCode = gsapi_exit(instance);
    int final = exitCode;
    if (code != 0 && code != kQuit) {
        KSTV_LOG(LOG_ERROR, "Ghostscript convertation error - %d\n", code);
        final = code;
    }
    gsapi_delete_instance(instance);
    if (final != 0 && final != kQuit) {
        if (QFile::exists(output) && !QFile::remove(output))
            KSTV_LOG(LOG_ERROR, "Error while removing xpswrite file - %s\n", output.toUtf8().constData());
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while deinitilizing - %d\n", final);
        return QString();
    }
    return output;
}
