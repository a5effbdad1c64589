#pragma once

// Creates the session's Clipboard when FreeRDP reports the cliprdr channel,
// on the FreeRDP thread, and lets it go when the channel goes. Attached to an
// engine before its thread starts.

#include "clipboard.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <freerdp/freerdp.h>

class EntryPoints;
#include <freerdp/event.h>

class ClipboardChannel : public QObject
{
    Q_OBJECT
public:
    explicit ClipboardChannel(QObject *parent = nullptr);
    ~ClipboardChannel() override;

    /** Watches @p engine's channels; call before the FreeRDP thread starts. */
    void attach(EntryPoints *engine);
    void detach();
    /** The session's clipboard policy texts (the URL's clipboard-size-limit,
     *  clipboard-filter-restrict and clipboard-filter), applied to every
     *  clipboard made from now on before it exchanges anything. Empty texts
     *  leave the model's defaults. Call before the FreeRDP thread starts. */
    void setPolicy(const QString &sizeLimit, const QString &filterRestrict, const QString &filter);
    /** The clipboard while the channel is up (lives on the FreeRDP thread). */
    Clipboard *clipboard() const { return m_clipboard; }

Q_SIGNALS:
    void clipboardConnected(Clipboard *clipboard);
    void clipboardDisconnected(const Clipboard *clipboard);
    void clipboardReady();

private:
    static void onChannelConnected(void *context, const ChannelConnectedEventArgs *e);
    static void onChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e);
    static ClipboardChannel *forContext(void *context);

    rdpContext *m_context = nullptr;
    QString m_sizeLimit;
    QString m_filterRestrict;
    QString m_filter;
    QPointer<Clipboard> m_clipboard;
    QList<Clipboard *> m_retired;  ///< ours; disconnected clipboards, deleted with this object
};
