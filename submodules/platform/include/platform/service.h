/* What the bus service and the client take from the Windows session and
 * service manager: the login session a process belongs to, and a way to tell
 * a service manager (systemd's notification socket) how the service is doing.
 * Linux has no service control manager of the Windows kind; a program asked
 * to run as a service runs as a console program and reports through
 * platform_service_notify when systemd started it. */
#ifndef KSTV_PLATFORM_SERVICE_H
#define KSTV_PLATFORM_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value the kernel reports for a process outside any login session. */
#define PLATFORM_SESSION_ID_UNSET 4294967295u

/* Numeric id of the login session of this process, never the user id:
 * $KSTV_SESSION_ID when set (tests; then nothing else is consulted), else the
 * kernel's audit session id (/proc/self/sessionid), else logind's numeric
 * session id ($XDG_SESSION_ID, or the "session-N.scope" cgroup).
 * Returns 0 and stores a non-zero id, or -1 when no session is found
 * (0, the unset value, or text that is not a number counts as not found);
 * *session_id is then 0. */
int platform_process_session_id(unsigned int *session_id);

enum platform_service_state {
    PLATFORM_SERVICE_RUNNING = 1,
    PLATFORM_SERVICE_STOPPING = 2,
};

/* Whether a service manager waits for our state reports ($NOTIFY_SOCKET). */
int platform_service_manager_present(void);

/* Reports a state to the service manager. 0 when it was delivered, -1 when
 * there is no manager or the report could not be sent. */
int platform_service_notify(enum platform_service_state state);

#ifdef __cplusplus
}
#endif

#endif
