#ifndef KSTV_TASKS_TASKREQUESTTRANSPORTDATA_H
#define KSTV_TASKS_TASKREQUESTTRANSPORTDATA_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/**
 * Fetches, from a broker of the older API, the transport data of an enabled
 * workplace, addressed by ticket and scrambler. The reply is the data
 * ("result") or an error text with a retry flag.
 */
class TaskRequestTransportData : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QUrl serverUrl;     ///< without a path: "/rest/client/___TICKET___/___SCRAMBLER___"
        QString ticket;     ///< replaces "___TICKET___" in the path
        QString scrambler;  ///< replaces "___SCRAMBLER___" in the path
    };

    explicit TaskRequestTransportData(const Params &params);

    QUrl requestUrl() const { return m_requestUrl; }
    QString result() const { return m_result; }
    QString error() const { return m_error; }
    /** Both an error text and a retry flag came. */
    bool hasError() const { return !m_error.isEmpty() && !m_retryable.isEmpty(); }
    bool isRetryable() const { return m_retryable == QLatin1String("1"); }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    QString m_result;
    QString m_retryable;
    QString m_error;
};

#endif
