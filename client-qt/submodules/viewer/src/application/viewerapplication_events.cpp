// What the application object does with the SPICE main channel's reports:
// the guest agent (time and time-zone set-up), the guest's clock and time
// zone answers, the guest's login sessions (which may end the viewer), and
// the question asked when a monitor window is closed.
#include "application/viewerapplication.h"

#include "application/settingsourceresolver.h"

#include <liblog/log.hpp>

#include <QDateTime>
#include <QIcon>
#include <QPushButton>

#include <cstdlib>
#include <limits>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("ViewerApplication", text);
}

const char *modeWord(int mode)
{
    switch (mode) {
    case 1:
        return "enabled";
    case 2:
        return "disabled";
    default:
        return "standard";
    }
}

const char *stateWord(bool greeter)
{
    return greeter ? "greeter" : "user";
}

bool isGreeter(bool classKnown, bool isUser)
{
    return !(classKnown && isUser);
}

int integerSetting(const SettingsMap &settings, const char *key)
{
    bool ok = false;
    const int value = getKstvSetting(settings, QLatin1String(key), QStringLiteral("0")).toInt(&ok);
    return ok ? value : 0;
}

} // namespace

QString timestampToString(qint64 seconds)
{
    // Beyond what a date can hold in milliseconds (Qt would wrap round).
    if (seconds > std::numeric_limits<qint64>::max() / 1000 || seconds < std::numeric_limits<qint64>::min() / 1000)
        return QStringLiteral("invalid time");
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (!time.isValid())
        return QStringLiteral("invalid time");
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QStringLiteral(" UTC");
}

QString ViewerApplication::timezoneDescription(bool withTimestamp, int timestamp, const QString &name,
                                               const QString &abbreviation, int transitionTime, int gmtOffset,
                                               int isDst)
{
    QString text;
    if (withTimestamp)
        text = QStringLiteral("Timestamp: %1\n").arg(timestamp);
    text += QStringLiteral("Timezone: %1\nAbbreviation: %2").arg(name, abbreviation);
    if (transitionTime != -1)
        text += QStringLiteral("\nTransition time: %1 %2").arg(transitionTime).arg(timestampToString(transitionTime));
    if (gmtOffset != -1) {
        text += QStringLiteral("\nGMT Offset: %1 seconds (UTC+%2:%3)\nDaylight Saving Time: %4")
                    .arg(gmtOffset)
                    .arg(gmtOffset / 3600, 2, 10, QLatin1Char('0'))
                    .arg(std::abs((gmtOffset % 3600) / 60), 2, 10, QLatin1Char('0'))
                    .arg(isDst);
    }
    return text;
}

void ViewerApplication::mainChannelCreated()
{
    // A reconnection brings a new main channel: the requests of the last
    // one go, those of this one come.
    for (const QMetaObject::Connection &c : qAsConst(m_mainConnections))
        disconnect(c);
    m_mainConnections.clear();
    if (!spiceRunning)
        return;
    applyClipboardAction();
    joinMainChannelDisplayFlags();
    SpiceSessionLayer *spice = parts.spice.get();
    m_mainConnections << connect(this, &ViewerApplication::orvaSetupSystemTime, this, [spice] { spice->setupSystemTime(); })
                      << connect(this, &ViewerApplication::orvaSetupTimezone, this, [spice] { spice->setupTimezone(); });
    if (sessionType != SESSION_ORVA)
        return;
    m_mainConnections << connect(this, &ViewerApplication::orvaSetFilecopyBandwidth, this,
                                 [spice](int value) { spice->setFilecopyBandwidth(value); })
                      << connect(this, &ViewerApplication::orvaSetSessionBandwidth, this,
                                 [spice](int value) { spice->setSessionBandwidth(value); });
    Q_EMIT orvaSetFilecopyBandwidth(integerSetting(settings, "filecopy-bandwidth"));
    Q_EMIT orvaSetSessionBandwidth(integerSetting(settings, "session-bandwidth"));
}

void ViewerApplication::joinMainChannelDisplayFlags()
{
    if (!displayWidget)
        return;
    SpiceSessionLayer *spice = parts.spice.get();
    // The boxes start from the channel's own values; only the user's changes go back to it.
    displayWidget->setAlignPositionHandlers({}, {});
    displayWidget->setDisableAlignCheckBox(spice->displayAlignDisabled());
    displayWidget->setDisablePositionCheckBox(spice->displayPositionDisabled());
    displayWidget->setAlignPositionHandlers([spice](bool disable) { spice->setDisableDisplayAlign(disable); },
                                            [spice](bool disable) { spice->setDisableDisplayPosition(disable); });
}

void ViewerApplication::agentConnected(bool connected)
{
    KSTV_LOG(LOG_INFO, "%s %d\n", Q_FUNC_INFO, int(connected));
}

void ViewerApplication::mainAgentConnected(bool connected, int capability)
{
    KSTV_LOG(LOG_INFO, "%s %d %d\n", Q_FUNC_INFO, int(connected), capability);
    if (!connected || capability == 0 || !spiceRunning || !parts.spice->hasMainChannel())
        return;

    const int zoneMode = cliSettings.syncTimezone;
    if (zoneMode == 2) {
        KSTV_LOG(LOG_INFO, "timezone redirection %s\n", "disabled");
    } else if (zoneMode == 1 || timeZoneRedirection == 1) {
        KSTV_LOG(LOG_INFO, "timezone redirection %s\n", "enabled");
        Q_EMIT orvaSetupTimezone();
    } else {
        KSTV_LOG(LOG_INFO, "timezone redirection %s\n", "ignored");
    }

    // The broker has no policy for the guest's clock: only the option sets it.
    const int timeMode = cliSettings.syncTime;
    if (timeMode == 2) {
        KSTV_LOG(LOG_INFO, "systemtime redirection %s\n", "disabled");
    } else if (timeMode == 1) {
        KSTV_LOG(LOG_INFO, "systemtime redirection %s\n", "enabled");
        Q_EMIT orvaSetupSystemTime();
    } else {
        KSTV_LOG(LOG_INFO, "systemtime redirection %s\n", "ignored");
    }
}

void ViewerApplication::mainResponseTime(int timestamp)
{
    KSTV_LOG(LOG_DEBUG, "%s %d\n", Q_FUNC_INFO, timestamp);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now > std::numeric_limits<qint32>::max())
        return;
    if (std::llabs(now - qint64(timestamp)) <= 86400)
        return;
    QMessageBox box(QMessageBox::Question, tr("Confirmation"), tr("The time differs greatly, should we fix it?"),
                    QMessageBox::Yes | QMessageBox::No, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setDefaultButton(QMessageBox::No);
    KSTV_LOG(LOG_INFO, "Show   MessageBox: %s\n", box.text().toUtf8().constData());
    const bool fix = box.exec() == QMessageBox::Yes;
    KSTV_LOG(LOG_INFO, "Closed MessageBox: %s\n", box.text().toUtf8().constData());
    // Yes sets the guest's clock to the host's.
    if (fix)
        Q_EMIT orvaSetupSystemTime();
}

void ViewerApplication::mainSetupTime(int timestamp)
{
    KSTV_LOG(LOG_DEBUG, "%s %d\n", Q_FUNC_INFO, timestamp);
}

void ViewerApplication::mainSetupTimeFail(int code)
{
    KSTV_LOG(LOG_DEBUG, "%s %d\n", Q_FUNC_INFO, code);
    showMessageBox(QMessageBox::Warning, tr("Error #%1 occurred when setting up the system time").arg(code));
}

void ViewerApplication::mainSetupTimezoneFail(int code)
{
    KSTV_LOG(LOG_DEBUG, "%s %d\n", Q_FUNC_INFO, code);
    showMessageBox(QMessageBox::Warning, tr("Error #%1 occurred when setting up the time zone").arg(code));
}

void ViewerApplication::mainResponseTimezone(const QString &name, const QString &abbreviation, int transitionTime,
                                             int gmtOffset, int isDst)
{
    KSTV_LOG(LOG_DEBUG, "%s %s\n", Q_FUNC_INFO, name.toUtf8().constData());
    showMessageBox(QMessageBox::Warning, timezoneDescription(false, 0, name, abbreviation, transitionTime, gmtOffset, isDst));
}

void ViewerApplication::mainSetupTimezone(int timestamp, const QString &name, const QString &abbreviation,
                                          int transitionTime, int gmtOffset, int isDst)
{
    KSTV_LOG(LOG_DEBUG, "%s %s\n", Q_FUNC_INFO, name.toUtf8().constData());
    const QString text =
        timezoneDescription(true, timestamp, name, abbreviation, transitionTime, gmtOffset, isDst);
    KSTV_LOG(LOG_DEBUG, "%s\n", text.toUtf8().constData());
}

void ViewerApplication::storeLoginSessionData(const QString &name, bool greeter)
{
    m_loginSessionName = name;
    m_loginSessionGreeter = greeter;
}

namespace {

/** Mode 2 never exits, mode 1 always; otherwise only a Kerberos sign-in with lock policy 1 does. */
bool exitsOnLoginChange(int mode, bool kerberos, int lockPolicy)
{
    if (mode == 2)
        return false;
    if (mode == 1)
        return true;
    return kerberos && lockPolicy == 1;
}

} // namespace

void ViewerApplication::mainLoginSessionNew(const QString &name, bool classKnown, bool isUser)
{
    const bool greeter = isGreeter(classKnown, isUser);
    const int mode = cliSettings.loginCtrl;
    if (!m_loginSessionName.isEmpty() && m_loginSessionName != name) {
        if (!m_loginSessionGreeter) {
            KSTV_LOG(LOG_DEBUG, "Login session id changed %s->%s, state %s->%s (exiting %s)\n",
                     m_loginSessionName.toUtf8().constData(), name.toUtf8().constData(), stateWord(false),
                     stateWord(greeter), modeWord(mode));
            if (exitsOnLoginChange(mode, kerberosAuth, sessionOnLockPolicy)) {
                storeLoginSessionData(name, greeter);
                forceQuit();
                return;
            }
        } else if (classKnown && !isUser) {
            KSTV_LOG(LOG_DEBUG, "Login session id suddenly changed %s->%s, state %s->%s (exiting %s)\n",
                     m_loginSessionName.toUtf8().constData(), name.toUtf8().constData(), "greeter", "greeter",
                     modeWord(mode));
            if (mode == 1) {
                storeLoginSessionData(name, greeter);
                forceQuit();
                return;
            }
        }
    }
    storeLoginSessionData(name, greeter);
}

void ViewerApplication::mainLoginSessionLock(const QString &name, bool classKnown, bool isUser)
{
    const bool greeter = isGreeter(classKnown, isUser);
    if (classKnown && isUser) {
        const int mode = cliSettings.loginCtrl;
        KSTV_LOG(LOG_DEBUG, "Login session id %s locked %s->%s (exiting %s)\n", name.toUtf8().constData(),
                 m_loginSessionName.isEmpty() ? "?" : stateWord(m_loginSessionGreeter), "user", modeWord(mode));
        storeLoginSessionData(name, greeter);
        if (exitsOnLoginChange(mode, kerberosAuth, sessionOnLockPolicy))
            forceQuit();
        return;
    }
    storeLoginSessionData(name, greeter);
}

void ViewerApplication::mainLoginSessionUnlock(const QString &name, bool classKnown, bool isUser)
{
    storeLoginSessionData(name, isGreeter(classKnown, isUser));
}

void ViewerApplication::mainLoginSessionRemoved(const QString &name, bool classKnown, bool isUser)
{
    KSTV_LOG(LOG_DEBUG, "Login session id %s removed (%s)\n", name.toUtf8().constData(),
             stateWord(isGreeter(classKnown, isUser)));
    forceQuit();
}

void ViewerApplication::processSessionOff(QWidget *widget)
{
    QWidget *window = widget != nullptr ? widget->window() : nullptr;
    if (m_sessionOffBox && m_sessionOffBox->parentWidget() != window) {
        m_sessionOffBox->close();
        m_sessionOffBox.clear();
    }
    if (!m_sessionOffBox) {
        auto *box = new QMessageBox(window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
        box->setWindowTitle(messageBoxTitle());
        box->setIcon(QMessageBox::Question);
        box->setText(tr("Would you like to disconnect your remote session?"));
        QPushButton *yes = box->addButton(tr("Yes"), QMessageBox::YesRole);
        QPushButton *no = box->addButton(tr("No"), QMessageBox::NoRole);
        box->setDefaultButton(no);
        m_sessionOffBox = box;
        connect(box, &QMessageBox::finished, this, [this, box, yes] {
            const bool disconnectNow = box->clickedButton() == yes;
            KSTV_LOG(LOG_INFO, "Closed MessageBox: %s (%s)\n", box->text().toUtf8().constData(),
                     disconnectNow ? "Yes" : "No");
            if (m_sessionOffBox == box)
                m_sessionOffBox.clear();
            if (disconnectNow)
                sessionEnded(SessionEnd::ByUser);
        });
        KSTV_LOG(LOG_INFO, "Show   MessageBox: %s\n", box->text().toUtf8().constData());
    }
    QMessageBox *box = m_sessionOffBox.data();
    if (!box->isVisible()) {
        if (box->parentWidget() != nullptr)
            box->open();
        else
            box->show();
    }
    box->raise();
    box->activateWindow();
}
