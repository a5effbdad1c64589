#include "connect/credentialsrule.h"

int askCredentialsRule(const CredentialsFacts &f, bool *ask)
{
    auto decide = [ask](int rule, bool value) {
        *ask = value;
        return rule;
    };
    if (f.qovlProtocol && f.webAuth)
        return decide(1, false);
    if (!f.loudplay && f.webAuth)
        return decide(2, true);
    if (f.qovlProtocol && f.kerberos)
        return decide(3, false);
    if (f.launchUrlMode && f.kerberos)
        return decide(4, false);
    if (f.launchUrlMode && (f.terminalServerProtocol || f.rdpProtocol))
        return decide(5, true);
    if (f.launchUrlMode)
        return decide(6, f.ssoAllowed);
    if (f.loudplay && !f.ssoAllowed)
        return decide(7, false);
    if (f.workplacePinEmpty && f.pkinit)
        return decide(8, !f.orva);
    if (f.workplacePasswordKnown)
        return decide(9, false);
    if (f.pkinit || f.webAuth || f.kerberos)
        return decide(10, false);
    return decide(11, true);
}
