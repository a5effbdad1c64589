#ifndef KSTV_AUTH_KERBEROSGUARD_H
#define KSTV_AUTH_KERBEROSGUARD_H

#include <QByteArray>
#include <QString>

/**
 * Kerberos material of the signed-in user, without asking for a password.
 *
 * Stateless: construct one just before a request and drop it right after.
 * Both operations block the calling thread while the Kerberos library talks
 * to the KDC (the workflows call them through BackgroundCall, away from the
 * window), report failure by an empty result and log every failure; the
 * tickets themselves never reach the log.
 */
class KerberosGuard
{
public:
    /** A GSSAPI (krb5) token for the service HTTP@host, for "Negotiate "; empty on failure. */
    QByteArray sspiKerberosTicket(const QString &host);

    /**
     * Forwards the user's ticket-granting ticket for host/<host> and returns the
     * bytes of a fresh file credential cache holding the forwarded ticket and the
     * host service ticket; empty on failure. @p userPrincipal receives the client
     * principal ("name@REALM") as soon as a usable ticket-granting ticket was found.
     */
    QByteArray kerberosTicket(const QString &host, QString &userPrincipal);

    /** A fresh path in the temporary folder for the forwarded cache (not created). */
    static QString tempCcachePath();

    /** Installs both operations as the sign-in's Kerberos hooks. */
    static void installHooks();
};

#endif
