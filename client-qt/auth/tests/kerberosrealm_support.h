// A Kerberos realm made for the test run: an MIT KDC on a loopback port with
// its database in a private folder, the keytabs of the user "alice" and of the
// broker's HTTP service, and kinit/klist for the tests. The broker emulator
// started after it accepts "Negotiate" tokens with the HTTP service's key.
#ifndef KSTV_AUTH_TESTS_KERBEROSREALM_SUPPORT_H
#define KSTV_AUTH_TESTS_KERBEROSREALM_SUPPORT_H

#include <testkit/logtail.h>
#include <testkit/testkit.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace krbtesting {

constexpr char kRealm[] = "KSTV.TEST";
constexpr char kHost[] = "127.0.0.1";

/** The realm: database, KDC process, keytabs of the user and the broker's HTTP service. */
class Realm
{
public:
    Realm() : m_dir("kstv-krb5")
    {
        if (testkit::findProgram("krb5kdc").empty() && !testkit::fileExists("/usr/sbin/krb5kdc")) {
            m_error = "krb5kdc is not installed";
            return;
        }
        const int port = testkit::freeLoopbackPort();
        const std::string d = m_dir.path();
        testkit::writeFile(d + "/krb5.conf",
                           "[libdefaults]\n default_realm = " + std::string(kRealm) +
                               "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                               " dns_canonicalize_hostname = false\n rdns = false\n forwardable = true\n"
                               " udp_preference_limit = 1\n"
                               "[realms]\n " + kRealm + " = {\n  kdc = 127.0.0.1:" + std::to_string(port) +
                               "\n }\n[domain_realm]\n 127.0.0.1 = " + kRealm + "\n localhost = " + kRealm + "\n");
        testkit::writeFile(d + "/kdc.conf", "[kdcdefaults]\n kdc_ports = " + std::to_string(testkit::freeLoopbackUdpPort()) +
                                                "\n kdc_tcp_ports = " + std::to_string(port) +
                                                "\n[realms]\n " + kRealm + " = {\n  database_name = " + d +
                                                "/principal\n  key_stash_file = " + d + "/stash\n  acl_file = " + d +
                                                "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + d + "/kdc.log\n");
        testkit::writeFile(d + "/kadm5.acl", "");
        testkit::attachLogTail(d + "/kdc.log", "the KDC's log");
        m_env = {{"KRB5_CONFIG", d + "/krb5.conf"}, {"KRB5_KDC_PROFILE", d + "/kdc.conf"}};
        std::string out;
        if (testkit::runProgram({sbin("kdb5_util"), "create", "-s", "-r", kRealm, "-P", "test-realm-master-key"},
                                &out, std::chrono::seconds(60), m_env) != 0) {
            m_error = "kdb5_util: " + out;
            return;
        }
        for (const std::string &query :
             {std::string("addprinc -randkey alice"), std::string("addprinc -randkey HTTP/") + kHost,
              std::string("addprinc -randkey host/") + kHost, std::string("ktadd -k ") + d + "/alice.keytab alice",
              std::string("ktadd -k ") + d + "/http.keytab HTTP/" + kHost}) {
            if (testkit::runProgram({sbin("kadmin.local"), "-q", query}, &out, std::chrono::seconds(60), m_env) != 0) {
                m_error = "kadmin.local " + query + ": " + out;
                return;
            }
        }
        testkit::ChildProcess::Options options;
        options.env = m_env;
        options.stdoutFile = d + "/kdc.out";
        options.stderrFile = d + "/kdc.err";
        m_kdc = testkit::ChildProcess({sbin("krb5kdc"), "-n", "-r", kRealm, "-P", d + "/kdc.pid"}, options);
        if (!m_kdc.started() || !testkit::waitForPort(port)) {
            m_error = "krb5kdc did not start: " + testkit::readFile(d + "/kdc.err");
            return;
        }
        // The test process is the client; the broker emulator it starts inherits
        // the configuration and accepts with the HTTP service's key.
        setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + d + "/http.keytab").c_str(), 1);
        // No replay cache: the acceptor would leave one in the shared temporary folder.
        setenv("KRB5RCACHETYPE", "none", 1);
        m_ok = true;
    }
    ~Realm() { m_kdc.stop(); }

    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    std::string path(const std::string &name) const { return m_dir.file(name); }

    /** A forwardable ticket-granting ticket for alice in @p cache, from her keytab. */
    bool kinit(const std::string &cache, std::string *output) const
    {
        auto env = m_env;
        env["KRB5CCNAME"] = "FILE:" + cache;
        return testkit::runProgram({"kinit", "-f", "-k", "-t", path("alice.keytab"), "alice"}, output,
                                   std::chrono::seconds(60), env) == 0;
    }
    /** klist's listing of a cache file. */
    std::string klist(const std::string &cache) const
    {
        std::string out;
        testkit::runProgram({"klist", "-c", "FILE:" + cache}, &out, std::chrono::seconds(30), m_env);
        return out;
    }

private:
    static std::string sbin(const std::string &name)
    {
        const std::string found = testkit::findProgram(name);
        return found.empty() ? "/usr/sbin/" + name : found;
    }

    testkit::TempDir m_dir;
    std::map<std::string, std::string> m_env;
    testkit::ChildProcess m_kdc;
    std::string m_error;
    bool m_ok = false;
};

inline Realm *realm()
{
    static std::unique_ptr<Realm> instance(new Realm());
    return instance.get();
}

} // namespace krbtesting

#endif
