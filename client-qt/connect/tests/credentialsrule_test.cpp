// The rules that decide whether credentials are asked for, one row per rule
// (and the rows where an earlier rule wins).
#include "connect/credentialsrule.h"

#include <gtest/gtest.h>

namespace {

struct Row {
    const char *name;
    CredentialsFacts facts;
    int rule;
    bool ask;
};

CredentialsFacts facts(std::initializer_list<bool CredentialsFacts::*> on, bool urlMode = false)
{
    CredentialsFacts f;
    f.launchUrlMode = urlMode;
    for (auto member : on)
        f.*member = true;
    return f;
}

TEST(AskCredentialsRules, OneRowPerRule)
{
    using F = CredentialsFacts;
    CredentialsFacts pinSet = facts({&F::pkinit});
    pinSet.workplacePinEmpty = false;
    CredentialsFacts passwordKnown = facts({});
    passwordKnown.workplacePasswordKnown = true;
    CredentialsFacts kerberosWithPassword = facts({&F::kerberos});
    kerberosWithPassword.workplacePinEmpty = false;
    const Row rows[] = {
        {"1 QOVL and web sign-in", facts({&F::qovlProtocol, &F::webAuth}), 1, false},
        {"2 web sign-in", facts({&F::webAuth}), 2, true},
        {"2 not for Loudplay", facts({&F::webAuth, &F::loudplay, &F::ssoAllowed}), 10, false},
        {"3 QOVL and Kerberos", facts({&F::qovlProtocol, &F::kerberos}), 3, false},
        {"4 launch URL and Kerberos", facts({&F::kerberos, &F::rdpProtocol}, true), 4, false},
        {"5 launch URL, terminal server", facts({&F::terminalServerProtocol}, true), 5, true},
        {"5 launch URL, RDP", facts({&F::rdpProtocol}, true), 5, true},
        {"6 launch URL, SSO allowed", facts({&F::ssoAllowed}, true), 6, true},
        {"6 launch URL, SSO not allowed", facts({}, true), 6, false},
        {"7 Loudplay without SSO", facts({&F::loudplay}), 7, false},
        {"8 PKINIT without PIN", facts({&F::pkinit}), 8, true},
        {"8 PKINIT without PIN, ORVA", facts({&F::pkinit, &F::orva}), 8, false},
        {"9 workplace password known", passwordKnown, 9, false},
        {"10 PKINIT with PIN", pinSet, 10, false},
        {"10 Kerberos", kerberosWithPassword, 10, false},
        {"11 otherwise", facts({}), 11, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bool ask = !row.ask;
        EXPECT_EQ(askCredentialsRule(row.facts, &ask), row.rule);
        EXPECT_EQ(ask, row.ask);
    }
}

} // namespace
