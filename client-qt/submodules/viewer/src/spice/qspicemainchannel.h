// Wrapper of the library's main channel: the guest agent, the display
// configuration, bandwidth, shared-folder status, the clipboard exchange,
// file copy, time, time zone, keyboard layouts and login sessions.
#ifndef VIEWER_SPICE_QSPICEMAINCHANNEL_H
#define VIEWER_SPICE_QSPICEMAINCHANNEL_H

#include "clipboardsynchronizer.h"
#include "monitordata.h"
#include "qspicechannel.h"

#include <QList>
#include <QMap>
#include <QUrl>
#include <QVector>

#include <glib.h>

typedef struct _GCancellable GCancellable;

class QSpiceMainChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    QSpiceMainChannel(void *channel, QSpiceSession *session);
    ~QSpiceMainChannel() override;

    /** The clipboard model; the application configures its policy before enabling the clipboard. */
    ClipboardSynchronizer clipboard;

    bool sendMonitorConfig();
    void setDisableDisplayAlign(bool disable);
    void setDisableDisplayPosition(bool disable);
    void setFilecopyBandwidth(int value);
    void setSessionBandwidth(int value);

    // clipboard exchange
    void setClipboardEnabled(bool enabled);
    void changeGuestClipboard(const ClipboardSynchronizer::MimeData &data);
    void handleHostDataChanging();
    void clipboardSelectionRequest();
    QVector<uint> guestClipboardTypes() const { return m_guestTypes; }

    // file copy, time, time zone, keyboard layout
    void fileCopyAsync(const QList<QUrl> &urls);
    bool setupSystemTime();
    bool setupTimezone();
    bool setKeyboardLayout(const QString &country, const QString &name);

Q_SIGNALS:
    void agentConnected(bool connected);
    void mainAgentConnected(bool agentConnected, int agentCapability);
    void channelClosed();
    void mainMouseUpdate();
    void migrationStarted();
    void sharingDirEnableStatus(guint enabled);
    void setSharingDirStatus(int value, QString folderName);
    void errMsg(QString message);
    void mainClipboardSelectionNotified(guint selection, guint type, gpointer data, guint size);
    void mainClipboardSelectionGrabbed(guint selection, gpointer types, guint ntypes);
    void mainClipboardSelectionReleased(guint selection);
    void mainClipboardSelectionRequested(guint selection, guint type);
    void guestClipboardChanged(QVariant data, ClipboardSynchronizer::Type type);
    void newFileTransfer(QString fileName);
    void fileTransferProgress(qlonglong current, qlonglong total);
    void fileTransferIsCompleted();
    void fileTransferIsCancelled();
    void fileTransferErrorOccured(QString message);
    void mainResponseTime(gint32 timestamp);
    void mainSetupTime(gint32 timestamp);
    void mainSetupTimeFail(gint error_code);
    void mainResponseTimezone(QString timezone_name, QString abbreviation, gint32 transition_time, gint gmt_offset,
                              gint is_dst);
    void mainSetupTimezone(gint32 timestamp, QString timezone_name, QString abbreviation, gint32 transition_time,
                           gint gmt_offset, gint is_dst);
    void mainSetupTimezoneFail(gint error_code);
    void mainResponseKeyboardLayout(gint error_code);
    void mainChangeKeyboardLayout(QString country, QString name);
    void mainLoginSessionNew(QString name, bool user_class_known, bool is_user);
    void mainLoginSessionLock(QString name, bool user_class_known, bool is_user);
    void mainLoginSessionUnlock(QString name, bool user_class_known, bool is_user);
    void mainLoginSessionRemoved(QString name, bool user_class_known, bool is_user);

public Q_SLOTS:
    void displaysMonitorsSet(QMap<int, QMap<int, MonitorData>> displays);
    void mainMouseUpdateHl();
    void onSetSharingDirStatus(int value, QString folderName);
    void mainClipboardSelectionNotifyHl(guint selection, guint type, gpointer data, guint size);
    void mainClipboardSelectionGrabHl(guint selection, gpointer types, guint ntypes);
    void mainClipboardSelectionReleaseHl(guint selection);
    void mainClipboardSelectionRequestHl(guint selection, guint type);
    void cancelFileCopyAsync();

private:
    friend class QSpiceMainChannelHelper;
    QVector<uint> m_guestTypes;
    GCancellable *m_fileCopyCancellable = nullptr;
};

Q_DECLARE_METATYPE(QSpiceMainChannel *)

#endif
