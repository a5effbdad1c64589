// Whether the user must type credentials for a workplace session: the
// first matching rule decides.
#ifndef KSTV_CONNECT_CREDENTIALSRULE_H
#define KSTV_CONNECT_CREDENTIALSRULE_H

struct CredentialsFacts {
    bool launchUrlMode = false;
    bool webAuth = false;            ///< the authenticator signs in on the web
    bool kerberos = false;           ///< the authenticator supports Kerberos
    bool pkinit = false;             ///< the authenticator supports smart-card PKINIT
    bool qovlProtocol = false;
    bool terminalServerProtocol = false;
    bool rdpProtocol = false;
    bool loudplay = false;           ///< the transport is LoudplayDirectTransport
    bool orva = false;               ///< the transport is ORVATransport
    bool ssoAllowed = false;
    bool workplacePinEmpty = true;
    bool workplacePasswordKnown = false;
};

/** The number (1..11) of the rule that decided; @p ask gets the decision. */
int askCredentialsRule(const CredentialsFacts &f, bool *ask);

#endif
