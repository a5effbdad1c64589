#ifndef KSTV_CORE_SESSIONWORKFLOWS_H
#define KSTV_CORE_SESSIONWORKFLOWS_H

class QObject;
class ServerConnection;

/**
 * What a server's session starts by itself in the layers above the data
 * model: the background refresh of the workplace list when the refresh timer
 * runs out, and the broker's logout request when the session is logged out.
 * The workflows live with the tasks that carry them (connect/); the client
 * library installs them for every ServerConnection when it is loaded
 * (connect/sessionworkflows.cpp), so nothing runs without them.
 */
class SessionWorkflows
{
public:
    virtual ~SessionWorkflows() = default;

    /** The refresh timer of @p connection ran out: refreshes the workplace list in the background. */
    virtual void refreshWorkplaces(ServerConnection *connection) = 0;
    /**
     * @p connection is being logged out and still holds its session data: ends
     * a running refresh and, while signed in, sends the broker's logout
     * request. Returns that request (it deletes itself when finished), or null.
     */
    virtual QObject *logout(ServerConnection *connection) = 0;

    /** The installed workflows, or null. */
    static SessionWorkflows *installed();
    /** Installs @p workflows (not owned; they outlive every connection). */
    static void install(SessionWorkflows *workflows);
};

#endif
