#ifndef KSTV_AUTH_TASKSMARTCARDAUTH_H
#define KSTV_AUTH_TASKSMARTCARDAUTH_H

#include "core/serverauth.h"
#include "tasks/task.h"

#include <QString>

#include <memory>

/**
 * Signs a user in with a certificate on a smart card: waits for a token,
 * lists the tokens and the certificates of the chosen one in the smart-card
 * dialog, logs in to the token with the PIN, sends the certificate to the
 * broker's PKINIT login address, signs the data the broker returns and sends
 * the signature to the PKINIT finalize address. Every token call (listing,
 * certificates, PIN check, signing, the token library's own start and
 * release) runs on the token thread (auth/backgroundcall.h), so the window
 * stays responsive while the card works and a cancel never waits for it; the
 * PIN is wiped from the task's memory when it ends.
 */
class TaskSmartcardAuth : public Task
{
    Q_OBJECT
public:
    struct Params {
        QString serverUrl;
        ServerAuth auth;
    };

    enum Step {
        CheckSmartcardPluggedIn = 0,
        GetCertificates = 1,
        RequestUserPin = 2,
        SendCertificate = 3,
        SendSignedData = 4,
        ShowNetworkRequestError = 5,
    };
    Q_ENUM(Step)

    enum Result { Cancelled = 101, AuthFailed = 102 };
    Q_ENUM(Result)

    explicit TaskSmartcardAuth(const Params &params);
    ~TaskSmartcardAuth() override;

    QList<int> steps() const override;

    QString pkinitResponse() const;
    QString userName() const;
    QString smartcardName() const;
    QString pin() const;
    QString driverPath() const;
    bool isResultIncomplete() const;

    Q_INVOKABLE int stepCheckSmartcardPluggedIn();
    Q_INVOKABLE int stepGetCertificates();
    Q_INVOKABLE int stepRequestUserPin();
    Q_INVOKABLE int stepSendCertificate();
    Q_INVOKABLE int stepSendSignedData();
    Q_INVOKABLE int stepShowNetworkRequestError();

    /** Installs the task as the sign-in's smart-card hooks. */
    static void installHooks();

public Q_SLOTS:
    bool terminate(int result) override;
    void onWrongPinMessageBoxFinished(int result);

private:
    class Private;
    std::unique_ptr<Private> d;
};

#endif
