// What the SPICE session layer takes from the viewer application: the
// settings map, the command-line choices and the joints to code that lives
// elsewhere (host keyboard, smart-card bridge, viewer actions). The
// application fills one SpiceAppContext and hands it to QSpiceSession; the
// wrappers reach it through QSpiceSession::context().
#ifndef VIEWER_SPICE_SPICECONTEXT_H
#define VIEWER_SPICE_SPICECONTEXT_H

#include <QMap>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QAction;
class QObject;
class QSpicePortChannel;
class UsbRedirectStore;

/** Group name -> key -> value, built from the start parameters. */
typedef QMap<QString, QMap<QString, QString>> SettingsMap;

/** A missing group or key reads as an empty string. */
inline QString settingValue(const SettingsMap &settings, const QString &group, const QString &key)
{
    return settings.value(group).value(key);
}

struct SpiceAppContext {
    /** The debug option or a non-empty KSTV_DEBUG. */
    bool debug = false;
    /** Hardware TPM choice: 0 unset, 1 "enable", 2 "disable". */
    int hardwareTpm = 0;
    /** Guest logon credentials given on the command line (the password from standard input). */
    QString credentialsUser;
    QString credentialsPassword;
    QString credentialsDomain;
    /** Command-line audio latency in milliseconds; negative when not given. */
    int audioLatencyMs = -1;
    /** The viewer's own settings file (INI, user scope). */
    QString viewerOrganization = QStringLiteral("Zelto");
    QString viewerApplication = QStringLiteral("Kestravon Viewer");
    /** Root below which the default CA file "Zelto/orva/sasl/server-cert.pem" is looked for
     *  (the system configuration folder; never the working directory). */
    QString systemConfigDir = QStringLiteral("/etc");
    /** The settings map the session is opened with (the playback latency is read from it). */
    SettingsMap settings;

    // Joints to code outside the session layer. An empty function means the
    // service is absent and the wrapper carries on without it.

    /** Sets the host's lock keys (scroll 1, num 2, caps 4); returns the scan codes it toggled. */
    std::function<QVector<uint>(uint locks)> setHostKeyboardLocks;
    /** Switches the host keyboard layout. */
    std::function<void(const QString &country, const QString &name)> setHostKeyboardLayout;
    /** Makes a watcher of host layout changes (child of @p parent) that calls @p onSwitch
     *  with (group, country, name); returns it, owned by @p parent. */
    std::function<QObject *(QObject *parent, std::function<void(int, QString, QString)> onSwitch)>
        createKeyboardLayoutWatcher;

    /** Smart-card (PC/SC) bridge: starts redirection writing through @p port; true when it runs. */
    std::function<bool(bool verbose, QSpicePortChannel *port)> startPcsc;
    std::function<void()> stopPcsc;
    /** Queues a packet that arrived on the smart-card port; the caller keeps the buffer. */
    std::function<void(const void *data, int size)> writeToSmartcard;
    /** The smart-card library's reader snapshot (a NULL-terminated pcsc_reader_info array), and its release. */
    std::function<void *()> snapshotSmartcardReaders;
    std::function<void(void *)> freeSmartcardReaders;

    /** The remembered USB redirections and auto-connect choice of this server; none: nothing is remembered. */
    std::shared_ptr<UsbRedirectStore> usbStore;

    /** The viewer's folder-sharing action, and whether policy restricts an action. */
    QAction *folderSharingAction = nullptr;
    std::function<bool(QAction *)> isActionRestricted;
};

#endif
