// A viewer named by the broker's legacy transport script, with the
// parameter file the script carries.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWERFROMSCRIPT_H
#define KSTV_LAUNCHERS_REMOTEVIEWERFROMSCRIPT_H

#include "launchers/remoteviewer.h"

class RemoteViewerFromScript : public RemoteViewer
{
public:
    RemoteViewerFromScript() = default;

    static RemoteViewerFromScript *create(const QString &executableName, const QByteArray &fileData);

    /** Writes fileData unchanged to a ".vv" file; false when it cannot be written. */
    bool prepare() override;

    /** @p data decoded (up to a zero byte) with every secret masked (see maskedText()). */
    static QByteArray maskedFileData(const QByteArray &data);
    /**
     * @p text with every "password=" value masked to the end of its line, and
     * the values of "key=value" lines whose key names a password, ticket,
     * token, cookie, scrambler or secret.
     */
    static QString maskedText(QString text);
};

#endif
