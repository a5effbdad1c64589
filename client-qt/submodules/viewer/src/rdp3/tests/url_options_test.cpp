// The rdp URL translation, checked case by case and against FreeRDP 3's own
// command-line parser: every argument list the viewer builds must be one that
// FreeRDP accepts with the expected server, user and security settings.

#include <QFile>
#include "rdp_url_options.h"

#include <freerdp/client.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace RdpUrl;

namespace {

struct Env
{
    int microphones = 1;
    bool pluginsPresent = true;
    bool pathsExist = true;
    bool certIgnoreAllowed = false;
};

struct FreeRdpExpect
{
    std::string host;
    unsigned port = 3389;
    std::string user;
    std::string domain;
    bool nla = true, tls = true, rdp = true;
};

struct UrlCase
{
    const char *name;
    const char *url;
    std::vector<std::string> arguments;
    std::string unparsed;
    FreeRdpExpect freerdp;
    Env env;
    std::function<void(const UrlSettings &)> checkSettings;
    std::string wantLog; // a log line that must appear (empty: none checked)
};

struct Translated
{
    ParseResult result;
    QStringList logs;
};

Translated translate(const char *url, const Env &env)
{
    Translated t;
    Callbacks cb;
    cb.microphoneCount = [&] { return env.microphones; };
    cb.hasPlugin = [&](const QString &) { return env.pluginsPresent; };
    cb.pathExists = [&](const QString &) { return env.pathsExist; };
    cb.certificateIgnoreAllowed = [&] { return env.certIgnoreAllowed; };
    cb.logWarning = [&](const QString &text) { t.logs.append(text); };
    cb.logInfo = [&](const QString &text) { t.logs.append(text); };
    const QStringList skipped{QStringLiteral("enable-usb"), QStringLiteral("usb-filter"),
                              QStringLiteral("usb-auto-connect-filter"), QStringLiteral("usb-auto-connect")};
    t.result = parseQuery(QUrl(QString::fromUtf8(url)), cb, UrlSettings(), skipped);
    return t;
}

std::vector<std::string> toStd(const QList<QByteArray> &list)
{
    std::vector<std::string> out;
    for (const QByteArray &a : list)
        out.push_back(a.toStdString());
    return out;
}

std::string str(const char *s)
{
    return s ? s : "";
}

// FreeRDP's parser on fresh settings; returns its status and fills expectations.
void checkWithFreeRdp(const QList<QByteArray> &arguments, const FreeRdpExpect &want)
{
    rdpSettings *settings = freerdp_settings_new(0);
    ASSERT_NE(settings, nullptr);
    QList<QByteArray> storage = arguments;
    storage.prepend("pane-viewer");
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    const int status = freerdp_client_settings_parse_command_line(settings, int(argv.size()), argv.data(), FALSE);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(str(freerdp_settings_get_string(settings, FreeRDP_ServerHostname)), want.host);
    EXPECT_EQ(freerdp_settings_get_uint32(settings, FreeRDP_ServerPort), want.port);
    EXPECT_EQ(str(freerdp_settings_get_string(settings, FreeRDP_Username)), want.user);
    EXPECT_EQ(str(freerdp_settings_get_string(settings, FreeRDP_Domain)), want.domain);
    EXPECT_EQ(bool(freerdp_settings_get_bool(settings, FreeRDP_NlaSecurity)), want.nla);
    EXPECT_EQ(bool(freerdp_settings_get_bool(settings, FreeRDP_TlsSecurity)), want.tls);
    EXPECT_EQ(bool(freerdp_settings_get_bool(settings, FreeRDP_RdpSecurity)), want.rdp);
    freerdp_settings_free(settings);
}

const FreeRdpExpect kHost{"h"};
const FreeRdpExpect kNlaOnly{"h", 3389, "", "", true, false, false};

const UrlCase kCases[] = {
    {"plain_host_and_port", "rdp://h:3389",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h:3389"}, "", kHost},
    {"url_user_replaced_by_item_in_place", "rdp://alice@h?/u=bob",
     {"/u:bob", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", {"h", 3389, "bob"}},
    {"v_item_replaced_by_host_and_moved_last", "rdp://h:4000?/v=other:1&/sec=nla",
     {"/sec:nla", "/dynamic-resolution", "/force-caps:drive", "/v:h:4000"}, "", {"h", 4000, "", "", true, false, false}},
    {"no_host_keeps_v_item", "rdp:?/v=other:4000&+clipboard",
     {"/v:other:4000", "+clipboard", "/dynamic-resolution", "/force-caps:drive"}, "", {"other", 4000},
     {}, [](const UrlSettings &s) { EXPECT_TRUE(s.clipboardSet); EXPECT_EQ(s.clipboardMode, 1); }},
    {"unknown_plain_item_rejected", "rdp://h?foo=bar",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "foo:bar\n", kHost},
    {"empty_key_ignored", "rdp://h?=x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"skipped_usb_key_dropped_silently", "rdp://h?/enable-usb:1",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"last_dvc_wins_at_first_place", "rdp://h?/dvc=a&/sec=tls&/dvc=b",
     {"/dvc:b", "/sec:tls", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", {"h", 3389, "", "", false, true, false}},
    {"dvc_with_path_name_refused", "rdp://h?/dvc=../../tmp/evil",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "cannot create ../../tmp/evil virtual channel"},
    {"dvc_key_with_its_own_value_checked_whole", "rdp://h?dvc:..%2Fevil=plain",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "cannot create ../evil:plain virtual channel"},
    {"dvc_plain_key_with_plain_name", "rdp://h?dvc=echo,a:b",
     {"/dvc:echo,a:b", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"dvc_missing_plugin_left_out", "rdp://h?/dvc=x,a:b",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {1, false},
     nullptr, "cannot create x virtual channel"},
    // Every option that names a channel, a subsystem or a module: plain names only.
    {"vc_with_path_name_refused", "rdp://h?/vc=../../../x/evil",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/vc in the rdp URL not applied: its channel name is not a plain name"},
    {"vc_plain_name_kept", "rdp://h?/vc=echo,x:1",
     {"/vc:echo,x:1", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"vc_quoted_refused", "rdp://h?/vc=%22echo%22",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/vc in the rdp URL not applied: its value is quoted"},
    {"addin_alias_with_path_refused", "rdp://h?/addin=..%2Fx",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/a in the rdp URL not applied: its channel name is not a plain name"},
    {"sound_subsystem_path_refused", "rdp://h?/sound=sys:../..",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/sound in the rdp URL not applied: its subsystem name is not a plain name"},
    {"audio_alias_subsystem_in_any_spelling_refused", "rdp://h?/audio=dev:1,%20SYS:x/y",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/sound in the rdp URL not applied: its subsystem name is not a plain name"},
    {"sound_plain_subsystem_kept", "rdp://h?/sound=sys:pulse,dev:1",
     {"/sound:sys:pulse,dev:1", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"microphone_subsystem_path_refused", "rdp://h?/microphone=sys:../..",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/microphone in the rdp URL not applied: its subsystem name is not a plain name"},
    {"microphone_second_subsystem_checked_too", "rdp://h?/mic=sys:wasapi,sys:..%2Fx",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/microphone in the rdp URL not applied: its subsystem name is not a plain name"},
    {"usb_subsystem_path_refused", "rdp://h?/usb=sys:../x,auto",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/usb in the rdp URL not applied: its subsystem name is not a plain name"},
    // A back end named inside any option that loads a plug-in: plain names only.
    {"static_channel_backend_path_refused", "rdp://h?/vc=rdpsnd,sys:../../../x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/vc in the rdp URL not applied: its subsystem name is not a plain name"},
    {"device_channel_backend_in_any_spelling_refused", "rdp://h?/addin=rdpsnd,dev:1,%20SYS%20:..%2Fx",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/a in the rdp URL not applied: its subsystem name is not a plain name"},
    {"dynamic_channel_backend_path_refused", "rdp://h?/dvc=audin,format:1,sys:/tmp/evil",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/dvc in the rdp URL not applied: its subsystem name is not a plain name"},
    {"usb_channel_backend_path_refused", "rdp://h?/dvc=urbdrc,sys:..%5C..%5Cx",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/dvc in the rdp URL not applied: its subsystem name is not a plain name"},
    {"second_backend_of_a_channel_checked_too", "rdp://h?/vc=rdpsnd,sys:pulse,sys:x.y",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/vc in the rdp URL not applied: its subsystem name is not a plain name"},
    {"printer_backend_path_refused", "rdp://h?/printer=Office,sys:../x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_FALSE(s.printerEnabled); },
     "/printer in the rdp URL not applied: its subsystem name is not a plain name"},
    {"channels_with_plain_backends_kept", "rdp://h?/vc=rdpsnd,sys:pulse&/dvc=audin,sys:pulse,format:1",
     {"/vc:rdpsnd,sys:pulse", "/dvc:audin,sys:pulse,format:1", "/dynamic-resolution", "/force-caps:drive", "/v:h"},
     "", kHost},
    {"printer_plain_kept", "rdp://h?/printer=Office,Generic",
     {"/dynamic-resolution", "/printer:Office,Generic", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_TRUE(s.printerEnabled); }},
    // FreeRDP reads a printer's driver field as "<driver>[:<back end>]" and loads
    // the back end by name: in every printer form, plain names only.
    {"printer_driver_backend_path_refused", "rdp://h?/printer=Office,Drv:../../../x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_FALSE(s.printerEnabled); },
     "/printer in the rdp URL not applied: its subsystem name is not a plain name"},
    {"printer_key_driver_backend_path_refused", "rdp://h?printer=Office,Drv:..%2F..%2Fx",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_FALSE(s.printerEnabled); },
     "/printer in the rdp URL not applied: its subsystem name is not a plain name"},
    {"printer_driver_backend_escaped_dots_refused", "rdp://h?/printer=Office,Drv:%2E%2E/%2E%2E/x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_FALSE(s.printerEnabled); },
     "/printer in the rdp URL not applied: its subsystem name is not a plain name"},
    {"printer_device_channel_backend_path_refused", "rdp://h?/a=printer,Office,Drv:../../../x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/a in the rdp URL not applied: its subsystem name is not a plain name"},
    {"printer_device_channel_backend_any_case_refused", "rdp://h?/addin=PRINTER,Office,Drv:%2E%2E%2Fx",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/a in the rdp URL not applied: its subsystem name is not a plain name"},
    {"printer_plain_backends_kept", "rdp://h?/printer=Office,Generic:cups&/a=printer,Lab,Drv:win",
     {"/a:printer,Lab,Drv:win", "/dynamic-resolution", "/printer:Office,Generic:cups", "/force-caps:drive", "/v:h"},
     "", kHost, {}, [](const UrlSettings &s) { EXPECT_TRUE(s.printerEnabled); }},
    {"modules_with_folders_refused", "rdp://h?/sspi-module=/tmp/x.so&/winscard-module=../w.so"
                                     "&/kerberos=pkcs11-module:/tmp/p.so",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/kerberos in the rdp URL not applied: its module is not a plain library name"},
    {"modules_by_plain_file_name_kept", "rdp://h?/winscard-module=libpcsclite.so.1&/kerberos=pkcs11-module:opensc-pkcs11.so",
     {"/winscard-module:libpcsclite.so.1", "/kerberos:pkcs11-module:opensc-pkcs11.so", "/dynamic-resolution",
      "/force-caps:drive", "/v:h"}, "", kHost},
    {"rdp2tcp_refused", "rdp://h?/rdp2tcp=/usr/bin/rdp2tcp",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/rdp2tcp in the rdp URL not applied: it names a program to start"},
    {"action_script_refused", "rdp://h?/action-script=/tmp/x.sh",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/action-script in the rdp URL not applied: it names a program to start"},
    {"args_from_refused", "rdp://h?/args-from=env:X",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/args-from in the rdp URL not applied: it sets options past the URL's checks"},
    {"tune_refused", "rdp://h?/tune=FreeRDP_SspiModule:/tmp/x.so",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/tune in the rdp URL not applied: it sets options past the URL's checks"},
    {"dump_refused", "rdp://h?/dump=record,file:/tmp/session",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/dump in the rdp URL not applied: it names a file to record or replay"},
    {"pcap_refused", "rdp://h?/pcap=/tmp/session.pcap",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/pcap in the rdp URL not applied: it names a file to record or replay"},
    {"tls_secrets_file_refused", "rdp://h?/tls=seclevel:1,%20Secrets-File:/tmp/k",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/tls in the rdp URL not applied: it writes the session's secrets to a file"},
    {"tls_other_options_kept", "rdp://h?/tls=seclevel:1",
     {"/tls:seclevel:1", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    // A key written bare still reaches FreeRDP as an option, and no argument that ends
    // like a connection file stands first: FreeRDP would read the file (its settings past
    // every check here).
    {"bare_title_key_gets_its_slash", "rdp://h?t=Desk",
     {"/t:Desk", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.title, QStringLiteral("Desk")); }},
    {"file_ending_not_first", "rdp://h?-t=x.rdp",
     {"/dynamic-resolution", "-t:x.rdp", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.title, QStringLiteral("x.rdp")); }},
    {"file_ending_alone_dropped", "rdp://h?-dynamic-resolution&enable-drives=0&/u=me.MSRCINCIDENT",
     {"/v:h"}, "", kHost, {}, nullptr,
     "/u in the rdp URL not applied: FreeRDP would read it as a connection file"},
    {"bare_microphone_key_gets_its_slash", "rdp://h?microphone=sys:pulse",
     {"/microphone:sys:pulse", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"bare_printer_key_gets_its_slash", "rdp://h?printer=x",
     {"/dynamic-resolution", "/printer:x", "/force-caps:drive", "/v:h"}, "", kHost},
    // Local devices and files handed to the server, another route for the connection,
    // the sign-in sent to a server the URL names, files standing in for a card.
    {"serial_refused", "rdp://h?/serial=COM1,/home/u/.ssh/id_rsa",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/serial in the rdp URL not applied: it gives the server a local device or file"},
    {"tty_alias_refused", "rdp://h?/tty=COM1,/dev/ttyS0",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/serial in the rdp URL not applied: it gives the server a local device or file"},
    {"parallel_refused", "rdp://h?/parallel=LPT1,/etc/shadow",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/parallel in the rdp URL not applied: it gives the server a local device or file"},
    {"ssh_agent_refused", "rdp://h?+ssh-agent",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/ssh-agent in the rdp URL not applied: it lends the user's SSH keys to the server"},
    {"ssh_agent_channel_refused", "rdp://h?/vc=SSHAgent",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/vc in the rdp URL not applied: it lends the user's SSH keys to the server"},
    {"proxy_refused", "rdp://h?/proxy=http://evil.example:8080",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/proxy in the rdp URL not applied: it sends the connection through a host of its own"},
    {"kerberos_kdc_refused", "rdp://h?/kerberos=kdc-url:https://evil.example/KdcProxy",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/kerberos in the rdp URL not applied: it sends the sign-in to a server of its own"},
    {"kerberos_files_refused_in_any_spelling", "rdp://h?/kerberos=lifetime:10h,%20Cache:/tmp/cc",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/kerberos in the rdp URL not applied: it names a local file"},
    {"kerberos_lifetime_kept", "rdp://h?/kerberos=lifetime:10h",
     {"/kerberos:lifetime:10h", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"azure_authority_refused", "rdp://h?/azure=ad:https://evil.example",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     nullptr, "/azure in the rdp URL not applied: it sends the sign-in to a server of its own"},
    {"smartcard_logon_files_refused", "rdp://h?/smartcard-logon=cert:/tmp/c.pem,key:/tmp/k.pem,csp:c",
     {"/dynamic-resolution", "/force-caps:drive", "/smartcard-logon", "/v:h"}, "", kHost, {},
     nullptr, "/smartcard-logon options in the rdp URL not applied: it names a local file"},
    {"remote_app_multimon_without_fullscreen", "rdp://h?/app:program=x&enable-multimon=0&f",
     {"/app:program:x,hidef:off", "/dynamic-resolution", "/multimon", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_TRUE(s.remoteApp); EXPECT_TRUE(s.fullScreen); EXPECT_TRUE(s.multimonDisabled); },
     "remote app: \"hidef:off\" option has been added"},
    {"app_with_hidef_unchanged", "rdp://h?/app=program:x,hidef:on",
     {"/app:program:x,hidef:on", "/dynamic-resolution", "/multimon", "/force-caps:drive", "/v:h"}, "", kHost},
    {"fullscreen_and_multimon", "rdp://h?/f&/multimon",
     {"/dynamic-resolution", "/f", "/multimon", "/force-caps:drive", "/v:h"}, "", kHost},
    {"multimon_disabled", "rdp://h?/multimon&enable-multimon=0",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_TRUE(s.enableMultimonSet); EXPECT_TRUE(s.multimonDisabled); }},
    {"drives_disabled_no_force_caps", "rdp://h?enable-drives=0",
     {"/dynamic-resolution", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_TRUE(s.drivesDisabled); EXPECT_TRUE(s.enableDrivesSet); }},
    {"force_caps_item_stands", "rdp://h?/force-caps=printer",
     {"/force-caps:printer", "/dynamic-resolution", "/v:h"}, "", kHost},
    {"ntlm_drops_redundant_domain", "rdp://h?/u=DOM%5Cuser&/d=DOM&/sec=nla&/auth-pkg-list=ntlm",
     {"/u:DOM\\user", "/sec:nla", "/auth-pkg-list:ntlm", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "",
     {"h", 3389, "user", "DOM", true, false, false}, {}, nullptr,
     "NLA/NTLM: '/d:DOM' dropped, user name 'DOM\\user' already carries the domain"},
    {"domain_kept_without_package_list", "rdp://h?/u=user@dom&/d=DOM&/sec=nla",
     {"/u:user@dom", "/d:DOM", "/sec:nla", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "",
     {"h", 3389, "user@dom", "DOM", true, false, false}},
    {"domain_kept_when_ntlm_excluded", "rdp://h?/u=DOM%5Cuser&/d=DOM&/sec=nla&/auth-pkg-list=!ntlm",
     {"/u:DOM\\user", "/d:DOM", "/sec:nla", "/auth-pkg-list:!ntlm", "/dynamic-resolution", "/force-caps:drive", "/v:h"},
     "", {"h", 3389, "DOM\\user", "DOM", true, false, false}},
    {"domain_kept_when_nla_off", "rdp://h?/u=DOM%5Cuser&/d=DOM&/sec=nla:off&/auth-pkg-list=ntlm",
     {"/u:DOM\\user", "/d:DOM", "/sec:nla:off", "/auth-pkg-list:ntlm", "/dynamic-resolution", "/force-caps:drive", "/v:h"},
     "", {"h", 3389, "DOM\\user", "DOM", false, true, true}},
    {"clipboard_mode_two", "rdp://h?clipboard=2",
     {"+clipboard", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.clipboardMode, 2); EXPECT_TRUE(s.clipboardSet); }},
    {"clipboard_bad_values_rejected", "rdp://h?clipboard=4&clipboard=x&/clipboard=y",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "clipboard:4\nclipboard:x\n/clipboard:y\n", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.clipboardMode, 1); EXPECT_FALSE(s.clipboardSet); }},
    {"clipboard_off", "rdp://h?-clipboard",
     {"-clipboard", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.clipboardMode, 0); }},
    {"printer_decided_off", "rdp://h?enable-printer=0&/printer=x",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_FALSE(s.printerEnabled); }},
    {"printer_item_alone", "rdp://h?/printer=x",
     {"/dynamic-resolution", "/printer:x", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_TRUE(s.printerEnabled); }},
    {"printer_enabled_two", "rdp://h?enable-printer=2",
     {"/dynamic-resolution", "/printer", "/force-caps:drive", "/v:h"}, "", kHost},
    {"printer_bad_value_rejected", "rdp://h?enable-printer=yes",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "enable-printer:yes\n", kHost},
    // What the server gets of the user's folders, devices and credentials is the user's
    // choice in the viewer: a URL names only the launcher's own media share.
    {"drive_hotplug_refused", "rdp://h?/drive=hotplug,*",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {1, true, false}, nullptr,
     "/drive in the rdp URL not applied: it shares every local drive and every drive plugged in later"},
    {"drive_other_folder_refused", "rdp://h?/drive=home,/home/u",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/drive in the rdp URL not applied: it shares a local folder the user did not choose"},
    {"drive_launchers_media_share_kept", "rdp://h?/drive=media,/media",
     {"/drive:media,/media", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"all_drives_refused", "rdp://h?+drives",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/drives in the rdp URL not applied: it shares every local drive"},
    {"all_drives_slash_form_refused", "rdp://h?/drives",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/drives in the rdp URL not applied: it shares every local drive"},
    {"all_drives_off_kept", "rdp://h?-drives",
     {"-drives", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"drive_device_channel_refused", "rdp://h?/addin=DRIVE,x,/",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/a in the rdp URL not applied: it shares a local folder the user did not choose"},
    {"serial_device_channel_refused", "rdp://h?/a=serial,COM1,/dev/ttyS0",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/a in the rdp URL not applied: it gives the server a local device or file"},
    {"usb_auto_refused", "rdp://h?/usb=auto",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/usb in the rdp URL not applied: it forwards USB devices the user did not choose"},
    {"usb_devices_by_id_refused", "rdp://h?/usb=dbg,id:046d:c52b",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/usb in the rdp URL not applied: it forwards USB devices the user did not choose"},
    {"usb_channel_as_dvc_refused", "rdp://h?/dvc=urbdrc,%20AUTO",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/dvc in the rdp URL not applied: it forwards USB devices the user did not choose"},
    {"usb_without_devices_kept", "rdp://h?/usb=dbg,sys:libusb",
     {"/usb:dbg,sys:libusb", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"credentials_delegation_refused", "rdp://h?+credentials-delegation",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "/credentials-delegation in the rdp URL not applied: it hands the user's credentials to the server"},
    {"credentials_delegation_off_kept", "rdp://h?-credentials-delegation",
     {"-credentials-delegation", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"drive_three_parts_dropped", "rdp://h?/drive=a,b,c",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "skipping parameter /drive:a,b,c, cannot validate"},
    {"drive_empty_path_dropped", "rdp://h?/drive=a,",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {}, nullptr,
     "skipping parameter /drive:a,, path does not exist"},
    {"title_default_not_stored", "rdp://h?/t=VDI-Connection",
     {"/t:VDI-Connection", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_TRUE(s.title.isEmpty()); }},
    {"title_alias", "rdp://h?/title=Desk",
     {"/title:Desk", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.title, QStringLiteral("Desk")); }},
    {"smartcard_pin_taken_out", "rdp://h?/smartcard-logon=PIN:v,csp:c",
     {"/dynamic-resolution", "/force-caps:drive", "/smartcard-logon:csp:c", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_EQ(s.smartcardPin, QStringLiteral("v")); EXPECT_TRUE(s.smartcardPinSet); }},
    {"smartcard_empty_pin_removed", "rdp://h?/smartcard-logon=pin:",
     {"/dynamic-resolution", "/force-caps:drive", "/smartcard-logon", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) { EXPECT_FALSE(s.smartcardPinSet); }},
    {"microphone_without_devices", "rdp://h?/microphone",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {0}, nullptr,
     "No microphones found. Disabling /microphone setting"},
    {"microphone_default_backend", "rdp://h?/mic",
     {"/microphone:sys:wasapi", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"microphone_value_kept", "rdp://h?/microphone=sys:xyz",
     {"/microphone:sys:xyz", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {0}},
    {"dynamic_resolution_off", "rdp://h?-dynamic-resolution&dynamic-resolution=x",
     {"/force-caps:drive", "/v:h"}, "dynamic-resolution:x\n", kHost},
    {"cert_ignore_not_allowed", "rdp://h?/cert-ignore",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"cert_ignore_allowed", "rdp://h?/cert-ignore",
     {"/cert:ignore", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {1, true, true, true}},
    {"cert_ignore_dropped_name_kept", "rdp://h?/cert=ignore,name:srv",
     {"/cert:name:srv", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"gfx_rewrite", "rdp://h?/gfx-h264=AVC444",
     {"/gfx:AVC444", "/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost},
    {"ipv6_host_keeps_brackets", "rdp://[::1]:3390",
     {"/dynamic-resolution", "/force-caps:drive", "/v:[::1]:3390"}, "", {"::1", 3390}},
    {"viewer_settings_and_duplicates", "rdp://h?pwd=a&pwd=b&server_id=s1&server_id=s2&kstvBusId=bus&reconnectionAttempts=5"
                                       "&sessionOnLockPolicy=x&enable-camera=0&home-drive&directoryRedirectTechnology=smb",
     {"/dynamic-resolution", "/force-caps:drive", "/v:h"}, "", kHost, {},
     [](const UrlSettings &s) {
         EXPECT_EQ(s.password, QStringLiteral("b"));
         EXPECT_EQ(s.serverId, QStringLiteral("s2"));
         EXPECT_EQ(s.kstvBusId, QStringLiteral("bus"));
         EXPECT_EQ(s.reconnectionAttempts, 5);
         EXPECT_EQ(s.sessionOnLockPolicy, -1);
         EXPECT_EQ(s.enableCamera, 0);
         EXPECT_TRUE(s.homeDrive);
         EXPECT_TRUE(s.directoryRedirectTechnologySet);
     },
     "unknown directoryRedirectTechnology [smb]"},
};

void PrintTo(const UrlCase &c, std::ostream *os)
{
    *os << c.name;
}

class UrlTranslation : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTranslation, BuildsArgumentsFreeRdpAccepts)
{
    const UrlCase &c = GetParam();
    Translated t = translate(c.url, c.env);
    EXPECT_EQ(toStd(t.result.arguments.toUtf8List()), c.arguments);
    EXPECT_EQ(t.result.unparsed.toStdString(), c.unparsed);
    if (c.checkSettings)
        c.checkSettings(t.result.settings);
    if (!c.wantLog.empty())
        EXPECT_TRUE(t.logs.contains(QString::fromStdString(c.wantLog))) << t.logs.join(QLatin1Char('|')).toStdString();
    ArgumentList forFreeRdp = t.result.arguments;
    takeEngineArguments(forFreeRdp);
    mergeSmartcardPin(forFreeRdp, t.result.settings.smartcardPin);
    checkWithFreeRdp(forFreeRdp.toUtf8List(), c.freerdp);
}

INSTANTIATE_TEST_SUITE_P(All, UrlTranslation, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the client's launcher writes (its golden file) must reach FreeRDP as a
// list its parser takes whole.
TEST(UrlTranslation, TheLaunchersGoldenUrlIsAccepted)
{
    QFile f(QStringLiteral(KSTV_LAUNCHER_GOLDEN_DIR "/rdp-url-7.0.opened.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray url = f.readAll().trimmed();
    Translated t = translate(url.constData(), Env());
    ArgumentList forFreeRdp = t.result.arguments;
    const QStringList taken = takeEngineArguments(forFreeRdp);
    EXPECT_TRUE(taken.contains(QStringLiteral("/correlation-id:corr-9"))) << taken.join(' ').toStdString();
    mergeSmartcardPin(forFreeRdp, t.result.settings.smartcardPin);
    forFreeRdp.set(QStringLiteral("/v:127.0.0.1:3389"), ArgumentList::MoveToEnd);
    FreeRdpExpect want;
    want.host = "127.0.0.1";
    want.user = "alice";
    want.domain = "CORP";
    checkWithFreeRdp(forFreeRdp.toUtf8List(), want);
}

// Every form a RemoteApp program reaches the viewer in becomes an /app argument that
// FreeRDP's parser takes, with the program FreeRDP will ask the server to start.
struct AppCase
{
    const char *name;
    const char *url;
    const char *argument;
    const char *program;
    const char *cmd;
};

const AppCase kAppCases[] = {
    {"program_item", "rdp://h?/app=program:%7C%7Cnotepad", "/app:program:||notepad,hidef:off", "||notepad", ""},
    {"key_without_slash", "rdp://h?app=program:%7C%7Cnotepad", "/app:program:||notepad,hidef:off", "||notepad", ""},
    {"bare_alias", "rdp://h?/app=%7C%7Cnotepad", "/app:program:||notepad,hidef:off", "||notepad", ""},
    {"bare_alias_key_without_slash", "rdp://h?app=%7C%7Cnotepad", "/app:program:||notepad,hidef:off", "||notepad",
     ""},
    {"bare_path", "rdp://h?app=C:%5CWindows%5Cnotepad.exe", "/app:program:C:\\Windows\\notepad.exe,hidef:off",
     "C:\\Windows\\notepad.exe", ""},
    {"bare_program_with_sub_options", "rdp://h?app=%7C%7Cword,cmd:report.docx",
     "/app:program:||word,cmd:report.docx,hidef:off", "||word", "report.docx"},
    {"sub_options_kept", "rdp://h?app=name:Word,program:%7C%7Cword", "/app:name:Word,program:||word", "||word", ""},
    {"upper_case_sub_option_kept", "rdp://h?/app=Program:x", "/app:Program:x", "x", ""},
    // What the client's launcher writes for FreeRDP 3: the second item wins.
    {"launcher_pair", "rdp://h?/app=%7C%7Cnotepad&/app=program:%7C%7Cnotepad", "/app:program:||notepad,hidef:off",
     "||notepad", ""},
};

class RemoteAppPrograms : public ::testing::TestWithParam<AppCase> {};

TEST_P(RemoteAppPrograms, ReachFreeRdpAsSubOptions)
{
    const AppCase &c = GetParam();
    Translated t = translate(c.url, Env());
    EXPECT_TRUE(t.result.settings.remoteApp);
    EXPECT_EQ(t.result.arguments.argument(QStringLiteral("app")).toStdString(), c.argument);
    EXPECT_TRUE(t.result.unparsed.isEmpty()) << t.result.unparsed.toStdString();
    ArgumentList forFreeRdp = t.result.arguments;
    takeEngineArguments(forFreeRdp);
    QList<QByteArray> storage = forFreeRdp.toUtf8List();
    storage.prepend("pane-viewer");
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    rdpSettings *settings = freerdp_settings_new(0);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(freerdp_client_settings_parse_command_line(settings, int(argv.size()), argv.data(), FALSE), 0);
    EXPECT_TRUE(freerdp_settings_get_bool(settings, FreeRDP_RemoteApplicationMode));
    EXPECT_EQ(str(freerdp_settings_get_string(settings, FreeRDP_RemoteApplicationProgram)), c.program);
    EXPECT_EQ(str(freerdp_settings_get_string(settings, FreeRDP_RemoteApplicationCmdLine)), c.cmd);
    freerdp_settings_free(settings);
}

INSTANTIATE_TEST_SUITE_P(All, RemoteAppPrograms, ::testing::ValuesIn(kAppCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UrlTranslation, DuplicatesWarn)
{
    Translated t = translate("rdp://h?pwd=a&pwd=b&server_id=&server_id=x&server_id=y", Env());
    EXPECT_EQ(t.logs.count(QStringLiteral("Duplicate pwd value in rdp URL")), 1);
    EXPECT_EQ(t.logs.count(QStringLiteral("Duplicate server_id value in rdp URL")), 1);
}

TEST(UrlTranslation, CertIgnoreWarnsWhenRefused)
{
    Translated t = translate("rdp://h?/cert:ignore", Env());
    EXPECT_FALSE(t.result.arguments.contains(QStringLiteral("cert")));
    EXPECT_EQ(t.logs.size(), 1);
}

TEST(UrlTranslation, RejectedKeysCarryNoValues)
{
    Translated t = translate("rdp://h?secret=hunter2&clipboard=x", Env());
    EXPECT_EQ(t.result.rejectedKeys, (QStringList{QStringLiteral("secret"), QStringLiteral("clipboard")}));
}

TEST(UrlTranslation, HandlerTableHasTheFortyFourKeys)
{
    EXPECT_EQ(handlerTable().size(), 44);
}

// --- the option model ------------------------------------------------------

TEST(UrlOptionModel, CanonicalNames)
{
    const std::pair<const char *, const char *> rows[] = {
        {"+clipboard", "clipboard"}, {"-clipboard", "clipboard"}, {"/clipboard:x", "clipboard"},
        {"/gw:x", "gateway"}, {"?", "help"}, {"/:x", ""}, {"/V", "V"}, {"", ""}, {"title", "t"}};
    for (const auto &row : rows)
        EXPECT_EQ(ArgumentList::canonicalName(QString::fromUtf8(row.first)).toStdString(), row.second) << row.first;
}

TEST(UrlOptionModel, NormalizeItem)
{
    struct Row { const char *key, *value, *name, *outValue; };
    const Row rows[] = {
        {"/u:alice", "", "/u", "alice"},        {"/u:dom", "x", "/u", "dom:x"},
        {"/cert-ignore", "", "/cert", "ignore"}, {"/cert-name:srv", "", "/cert", "name:srv"},
        {"/Gfx-H264", "AVC444", "/gfx", "AVC444"}, {"enable-camera", "1", "enable-camera", "1"},
        {"t:x", "", "t:x", ""},                  {"/gfx-thin-client", "", "/gfx", "thin-client"},
        {"-cert-ignore", "", "-cert", "ignore"}, {"/gfx-h264", "", "/gfx", ""},
    };
    for (const Row &r : rows) {
        const RawOption o = normalizeItem(QString::fromUtf8(r.key), QString::fromUtf8(r.value));
        EXPECT_EQ(o.name.toStdString(), r.name) << r.key;
        EXPECT_EQ(o.value.toStdString(), r.outValue) << r.key;
    }
}

TEST(UrlOptionModel, ArgumentListPositions)
{
    ArgumentList list;
    list.set(QStringLiteral("/v:a"), ArgumentList::KeepPosition);
    list.set(QStringLiteral("/u:DOMAIN\\user"), ArgumentList::KeepPosition);
    list.set(QStringLiteral("/v:b"), ArgumentList::KeepPosition);
    EXPECT_EQ(toStd(list.toUtf8List()), (std::vector<std::string>{"/v:b", "/u:DOMAIN\\user"}));
    list.set(QStringLiteral("/v:c"), ArgumentList::MoveToEnd);
    EXPECT_EQ(toStd(list.toUtf8List()), (std::vector<std::string>{"/u:DOMAIN\\user", "/v:c"}));
    EXPECT_EQ(list.value(QStringLiteral("u")), QStringLiteral("DOMAIN\\user"));
    EXPECT_TRUE(list.value(QStringLiteral("absent")).isEmpty());
    list.set(QStringLiteral("/sec:nla:on"), ArgumentList::KeepPosition);
    EXPECT_EQ(list.value(QStringLiteral("sec")), QStringLiteral("nla:on"));
    list.set(QStringLiteral("/:x"), ArgumentList::KeepPosition);
    list.set(QString(), ArgumentList::KeepPosition);
    EXPECT_EQ(list.count(), 3);
    EXPECT_TRUE(ArgumentList().toUtf8List().isEmpty());
}

TEST(UrlOptionModel, SubOptionLists)
{
    SubOptionList list;
    list.merge(QStringLiteral("a:x, b:y,,c"));
    EXPECT_EQ(list.keys, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(list.toString(), QStringLiteral("a:x,b:y,c"));
    list.merge(QStringLiteral(":v"));
    EXPECT_EQ(list.keys.size(), 3);
    list.merge(QStringLiteral("a"));
    EXPECT_EQ(list.toString(), QStringLiteral("a,b:y,c"));
    EXPECT_EQ(list.key(QStringLiteral("B"), Qt::CaseInsensitive), QStringLiteral("b"));
}

TEST(UrlOptionModel, TextHelpers)
{
    EXPECT_TRUE(joinValues(QString(), QString()).isEmpty());
    EXPECT_EQ(splitList(QStringLiteral(" a , ,b")), (QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")}));
    const std::pair<const char *, bool> ntlm[] = {{"ntlm,!ntlm", false}, {"!ntlm,ntlm", true}, {"kerberos", true},
                                                  {"none,ntlm", true},  {"NONE", false},      {"", false}};
    for (const auto &r : ntlm)
        EXPECT_EQ(isNtlmEnabled(QString::fromUtf8(r.first)), r.second) << r.first;
    const std::pair<const char *, bool> nla[] = {{"tls,nla", true}, {"nla:off", false}, {"NLA:True", true},
                                                 {"nla:off,nla", false}, {"", false}, {"tls", false}};
    for (const auto &r : nla)
        EXPECT_EQ(isNlaRequested(QString::fromUtf8(r.first)), r.second) << r.first;
    EXPECT_TRUE(isValidPluginName(QStringLiteral("kstv_streamer-client1")));
    for (const char *bad : {"", "../x", "a/b", "a.so", "a b", "\xc3\xa4"})
        EXPECT_FALSE(isValidPluginName(QString::fromUtf8(bad))) << bad;
}

TEST(UrlOptionModel, SmartcardPin)
{
    ArgumentList list;
    mergeSmartcardPin(list, QString());
    EXPECT_TRUE(list.isEmpty());
    list.set(QStringLiteral("/sec:nla"), ArgumentList::KeepPosition);
    list.set(QStringLiteral("/smartcard-logon"), ArgumentList::KeepPosition);
    list.set(QStringLiteral("/v:h"), ArgumentList::KeepPosition);
    mergeSmartcardPin(list, QStringLiteral("1234"));
    EXPECT_EQ(toStd(list.toUtf8List()), (std::vector<std::string>{"/sec:nla", "/smartcard-logon:pin:1234", "/v:h"}));
    list.set(QStringLiteral("/smartcard-logon:csp:c"), ArgumentList::KeepPosition);
    mergeSmartcardPin(list, QStringLiteral("99"));
    EXPECT_EQ(list.argument(QStringLiteral("smartcard-logon")), QStringLiteral("/smartcard-logon:csp:c,pin:99"));

    EXPECT_EQ(maskSmartcardPin(QStringLiteral("/smartcard-logon:pin:1234,csp:c")), QStringLiteral("/smartcard-logon:pin:*****,csp:c"));
    EXPECT_EQ(maskSmartcardPin(QStringLiteral("/smartcard-logon:csp:c,PIN:1,pin:2")), QStringLiteral("/smartcard-logon:csp:c,PIN:*****,pin:2"));
    EXPECT_EQ(maskSmartcardPin(QStringLiteral("/smartcard-logon:csp:c")), QStringLiteral("/smartcard-logon:csp:c"));
}

TEST(UrlOptionModel, LoggedArgumentsHideSecrets)
{
    const std::pair<const char *, const char *> rows[] = {
        {"/p:hunter2", "/p:*****"},
        {"/gp:hunter2", "/gp:*****"},
        {"/pth:0123abcd", "/pth:*****"},
        {"/pass-the-hash:0123abcd", "/pass-the-hash:*****"},
        {"/reconnect-cookie:abc", "/reconnect-cookie:*****"},
        {"/gat:token", "/gat:*****"},
        {"/gateway:g:gw,u:user,p:secret,d:dom", "/gateway:g:gw,u:user,p:*****,d:dom"},
        {"/gw:g:gw,access-token:tok", "/gw:g:gw,access-token:*****"},
        {"/smartcard-logon:csp:c,pin:1234", "/smartcard-logon:csp:c,pin:*****"},
        {"/smartcard-logon:pin:1234", "/smartcard-logon:pin:*****"},
        {"/proxy:http://user:secret@proxy:8080", "/proxy:http://user:*****@proxy:8080"},
        {"/u:alice", "/u:alice"},
        {"/v:host:3389", "/v:host:3389"},
        {"+clipboard", "+clipboard"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(maskArgumentForLog(QString::fromUtf8(r.first)).toStdString(), r.second) << r.first;
}

} // namespace
