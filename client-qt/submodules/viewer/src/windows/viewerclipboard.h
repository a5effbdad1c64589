// The application's side of clipboard sharing and drag-and-drop in a SPICE
// session: joins the host clipboard (watched by a ClipboardMonitor) with the
// main channel wrapper's clipboard exchange in the directions the session
// allows, puts text dropped on a monitor window into the guest clipboard and
// copies dropped files into the guest with a progress dialog.
//
// The main channel lives on the GLib thread: everything sent to it is
// queued, and what it reports reaches this object (GUI thread) queued.
#ifndef KSTV_VIEWER_VIEWERCLIPBOARD_H
#define KSTV_VIEWER_VIEWERCLIPBOARD_H

#include "clipboardsynchronizer.h"
#include "qspicemainchannel.h"
#include "windows/channelhandle.h"

#include <handover/threadlinks.h>

#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

class ClipboardMonitor;
class QMimeData;
class QMutex;
class FileCopyProgress;
class QWindow;

class ViewerClipboard : public QObject
{
    Q_OBJECT
public:
    /** The exchange directions of the "enable-clipboard" setting. */
    enum Direction { NoExchange = 0, BothWays = 1, GuestToHost = 2, HostToGuest = 3 };
    using SettingsMap = QMap<QString, QMap<QString, QString>>;

    /**
     * @p isSessionWindow tells whether a window is one of the session's own
     * (monitor) windows: a host change reaches the guest at once only while
     * one of them has the focus.
     */
    explicit ViewerClipboard(std::function<bool(QWindow *)> isSessionWindow, QObject *parent = nullptr);
    ~ViewerClipboard() override;

    /**
     * "enable-clipboard": empty (not given) is both ways; 0 to 3 as given.
     * A value that is given but is not one of those lets nothing cross.
     */
    static Direction directionOf(const QString &text);
    /** The session's three policy texts of group "kestravon", in order, onto @p model. */
    static void applyPolicy(ClipboardSynchronizer &model, const SettingsMap &settings);
    /**
     * A new main channel, on its (GLib) thread before it reports anything:
     * the policy, then the channel's clipboard exchange switched on.
     */
    static void prepareChannel(QSpiceMainChannel *channel, const SettingsMap &settings);

    /** Joins the main channel of @p channel in @p direction, replacing any
     *  earlier join; a channel already gone is not joined. The wrapper is
     *  reached only through the handle, which the GLib thread empties before
     *  it deletes the wrapper. */
    void connectSpice(const SharedChannel<QSpiceMainChannel> &channel, Direction direction);
    /** Tells the guest the host clipboard is gone, then breaks every join. */
    void disconnectSpice();
    bool isConnected() const { return !m_connections.isEmpty(); }

    /** Asks for files and copies them into the guest; @p choose replaces the file dialog. */
    void copyFiles(const std::function<QList<QUrl>()> &choose = std::function<QList<QUrl>()>());

Q_SIGNALS:
    /** One of the session's windows gained the focus / the focus left the viewer. */
    void vmFocusedIn();
    void vmFocusedOut();
    void hostDataChanged();
    void guestClipboardChangingRequired(ClipboardSynchronizer::MimeData data);
    /** A file copy failed (the text is for the user). */
    void errorMessage(QString message);
    /** A progress dialog of dropped files was opened. */
    void fileCopyStarted(FileCopyProgress *progress);

public Q_SLOTS:
    /** The host clipboard's current content goes to the guest. */
    void changeGuestClipboard();
    void setDataToHostClipboard(QVariant data, ClipboardSynchronizer::Type type);
    /**
     * Takes guest data handed over whole (the RDP clipboard): under @p mutex
     * when given, the host clipboard takes *@p mimeData and the pointer is
     * set to null so the sender knows; a null pointer changes nothing.
     */
    void setMimeDataToHostClipboard(QMimeData **mimeData, QMutex *mutex);
    void dragText(const QString &text);
    void dragUrls(const QList<QUrl> &urls);

private:
    void join(QSpiceMainChannel *channel, Direction direction);
    void hostChanged();

    std::function<bool(QWindow *)> m_isSessionWindow;
    SharedChannel<QSpiceMainChannel> m_channel;
    std::unique_ptr<ClipboardMonitor> m_monitor;
    kstv::ThreadLinks m_connections;   ///< the joins with the main channel (GLib thread)
    kstv::ThreadLinks m_fileCopyErrors;  ///< kept when the clipboard stops being shared
};

#endif
