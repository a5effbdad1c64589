// Shared set-up of the sign-in tests: a scripted stand-in of the sign-in
// dialogs behind the AuthUi seam, a broker emulator of a whole broker, and
// running a workflow to its end while recording its steps.
#ifndef KSTV_AUTH_TESTS_SIGNINTESTING_SUPPORT_H
#define KSTV_AUTH_TESTS_SIGNINTESTING_SUPPORT_H

#include "auth/authui.h"
#include "dialogs/dialogsauthui.h"
#include "dialogs/otpdialog.h"
#include "core/server.h"
#include "tasks/task.h"
#include "tasks/tests/taskrequesttesting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QObject>
#include <QQueue>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace signintesting {

/** The dialogs, scripted: answers are taken in order; without one, the refusing answer. */
class ScriptedUi : public AuthUi
{
public:
    struct Credentials {
        int result = 1;
        CredentialsAnswer answer;
    };

    QList<AuthMessage> messages;
    QQueue<int> messageAnswers;
    QList<CredentialsRequest> credentialRequests;
    QQueue<Credentials> credentialAnswers;
    QList<TranslatableText> codeMessages;
    QQueue<std::pair<int, QString>> codeAnswers;
    QStringList progressTexts;
    int progressOpen = 0;
    int progressClosed = 0;
    std::function<void()> lastCancel;
    QList<ServerInfoRecord> infos;
    QList<Server *> switched;
    int sessionEnded = 0;
    /** The credentials dialog is deleted without an answer. */
    bool dropCredentials = false;
    /** Every dialog the UI opened, in order ("message", "credentials", "code", "password"). */
    QStringList dialogs;

    /**
     * The workplace password dialog is the real one: the scripted secret is
     * typed into it and OK pressed when the dialog lets the user press it,
     * else Cancel. What the dialog showed is kept.
     */
    struct PasswordDialogSeen {
        QString title;
        QString userName;   ///< the (fixed) user field
        QString prompt;     ///< the label above the secret
        bool okEnabled = false;
    };
    /** What the user types: the secret, and a user name where the dialog lets one be typed. */
    struct PasswordTyping {
        QString secret;
        QString userName;
    };
    QList<UserPasswordRequest> passwordRequests;
    QList<PasswordDialogSeen> passwordDialogs;
    QQueue<PasswordTyping> passwordAnswers;  ///< without one, Cancel

    QObject *showMessage(const AuthMessage &message, std::function<void(int)> done) override
    {
        messages << message;
        dialogs << QStringLiteral("message");
        int answer = AuthMessage::Cancel;
        if (!messageAnswers.isEmpty())
            answer = messageAnswers.dequeue();
        else if (!message.buttons.contains(AuthMessage::Cancel))
            answer = message.buttons.contains(AuthMessage::No) ? AuthMessage::No : AuthMessage::Ok;
        QTimer::singleShot(0, [done, answer] { done(answer); });
        return nullptr;
    }
    QObject *askCredentials(const CredentialsRequest &request,
                            std::function<void(int, const CredentialsAnswer &)> done) override
    {
        credentialRequests << request;
        dialogs << QStringLiteral("credentials");
        if (dropCredentials) {
            auto *dialog = new QObject();
            QTimer::singleShot(0, dialog, &QObject::deleteLater);
            return dialog;
        }
        Credentials c;
        c.result = 0;
        if (!credentialAnswers.isEmpty())
            c = credentialAnswers.dequeue();
        QTimer::singleShot(0, [done, c] { done(c.result, c.answer); });
        return nullptr;
    }
    QObject *askOneTimeCode(const TranslatableText &, const TranslatableText &message,
                            std::function<void(int, const QString &)> done) override
    {
        codeMessages << message;
        dialogs << QStringLiteral("code");
        std::pair<int, QString> a{0, QString()};
        if (!codeAnswers.isEmpty())
            a = codeAnswers.dequeue();
        QTimer::singleShot(0, [done, a] { done(a.first, a.second); });
        return nullptr;
    }
    QObject *askUserPassword(const UserPasswordRequest &request,
                             std::function<void(int, const QString &, const QString &)> done) override
    {
        passwordRequests << request;
        dialogs << QStringLiteral("password");
        QObject *shown = m_dialogs.askUserPassword(request, done);
        QPointer<UserPasswordDialog> dialog = qobject_cast<UserPasswordDialog *>(shown);
        const bool typed = !passwordAnswers.isEmpty();
        const PasswordTyping typing = typed ? passwordAnswers.dequeue() : PasswordTyping();
        if (!dialog)
            return shown;
        QTimer::singleShot(0, dialog.data(), [this, dialog, typed, typing] {
            auto *user = dialog->findChild<QLineEdit *>(QStringLiteral("userLineEdit"));
            if (typed && user->isEnabled() && !typing.userName.isEmpty())
                user->setText(typing.userName);
            if (typed)
                dialog->findChild<QLineEdit *>(QStringLiteral("passwordLineEdit"))->setText(typing.secret);
            PasswordDialogSeen seen;
            seen.title = dialog->title().translated();
            seen.userName = user->text();
            seen.prompt = dialog->findChild<QLabel *>(QStringLiteral("passwordLabel"))->text();
            seen.okEnabled = dialog->okButton()->isEnabled();
            passwordDialogs << seen;
            if (typed && seen.okEnabled)
                dialog->okButton()->click();
            else
                dialog->reject();
        });
        return shown;
    }
    QObject *showProgress(const TranslatableText &, const TranslatableText &text, std::function<void()> cancelled) override
    {
        ++progressOpen;
        progressTexts << text.untranslated();
        lastCancel = cancelled;
        auto *o = new QObject();
        m_progress.reset(o);
        return o;
    }
    void setProgressText(QObject *, const TranslatableText &text) override { progressTexts << text.untranslated(); }
    void closeProgress(QObject *) override { ++progressClosed; }
    void showServerInfo(const ServerInfoRecord &info) override { infos << info; }
    void switchToServer(Server *server) override { switched << server; }
    void showSessionEnded() override { ++sessionEnded; }

    static Credentials credentials(const QString &auth, const QString &login, const QString &password,
                                   const QString &otp = QString(), int passType = 0)
    {
        Credentials c;
        c.answer.auth = auth;
        c.answer.login = login;
        c.answer.password = password;
        c.answer.otp = otp;
        c.answer.passType = passType;
        return c;
    }

private:
    std::unique_ptr<QObject> m_progress;
    DialogsAuthUi m_dialogs;
};

/** A broker of one API version (7.0 unless told otherwise), reset before each test. */
inline BrokerEmulator &broker(BrokerEmulator::Certificate kind = BrokerEmulator::Certificate::None)
{
    return taskrequesttesting::emulator(kind);
}

/** Trusts the emulator's test CA for every request of this process. */
inline void trustTestCa()
{
    static bool done = false;
    if (done)
        return;
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setCaCertificates(c.caCertificates() + QSslCertificate::fromPath(BrokerEmulator::caFile()));
    QSslConfiguration::setDefaultConfiguration(c);
    done = true;
}

/** A temporary server for @p url (scheme, host, port). */
inline Server *makeServer(const QUrl &url, const QString &auth, const QString &login, const QString &password,
                          QObject *parent)
{
    auto *s = new Server(QStringLiteral("srv-1"), url.host(), false, parent);
    s->setScheme(url.scheme());
    s->setPort(url.port());
    s->setAuth(auth);
    s->setLogin(login);
    s->setPassword(password);
    return s;
}

/** Runs @p task to its end; records the steps it started. -1000 when it did not end in time. */
inline int runTask(Task &task, QList<int> *stepsRun = nullptr, int timeoutMs = 15000)
{
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&task, &Task::finished);
    QObject context;
    if (stepsRun)
        QObject::connect(&task, &Task::stepStarting, &context, [stepsRun](int s) { *stepsRun << s; });
    if (!task.execute())
        return -2000;
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return -1000;
    return finished.first().at(0).toInt();
}

/** Method and path of every recorded request, "GET /api/discover". */
inline QStringList requestLines(const BrokerEmulator &emu)
{
    QStringList lines;
    for (const BrokerEmulator::Request &r : emu.requests())
        lines << r.method + QLatin1Char(' ') + r.path;
    return lines;
}

} // namespace signintesting

#endif
