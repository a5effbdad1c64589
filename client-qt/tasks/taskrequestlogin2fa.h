#ifndef KSTV_TASKS_TASKREQUESTLOGIN2FA_H
#define KSTV_TASKS_TASKREQUESTLOGIN2FA_H

#include "tasks/taskrequestloginbase.h"

/** Sends the one-time code that a need-2FA answer asked for. */
class TaskRequestLogin2FA : public TaskRequestLoginBase
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString auth;
        QString username;
        QString otp;             ///< the one-time code
        QString state;           ///< twoFactorState() of the first sign-in
        QString lastAggregator;  ///< echoed when not empty
    };

    explicit TaskRequestLogin2FA(const Params &params);

protected:
    void prepareRequest() override;

private:
    Params m_params;
};

#endif
