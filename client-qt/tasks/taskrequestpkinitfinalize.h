#ifndef KSTV_TASKS_TASKREQUESTPKINITFINALIZE_H
#define KSTV_TASKS_TASKREQUESTPKINITFINALIZE_H

#include "tasks/tasknetworkrequest.h"

/** Second PKINIT exchange: sends the signed auth pack with the KDC request body, receives the KDC response. */
class TaskRequestPkinitFinalize : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString url;             ///< the authenticator's "pkinit_finalize" URL
        QString signedAuthpack;  ///< the auth pack signed by the card
        QString kdcReqBody;      ///< from the first exchange
    };

    explicit TaskRequestPkinitFinalize(const Params &params);

    QString response() const { return m_response; }
    bool isResponseEmpty() const { return m_response.isEmpty(); }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QString m_response;
};

#endif
