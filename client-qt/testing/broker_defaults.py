"""Default replies of the broker emulator, by broker API version.

A broker of a given API version serves each call on a path that depends on
that version (the history below); routes() gives one route per call with a
sensible answer, in the emulator's script format.  scenario() gives scripted
routes for the usual special cases (second factor, asynchronous enabling that
succeeds or fails, an expired session...), layered over the defaults.

Fixed values, so that tests can compare:
    token "emulator-token", GUSID "emulator-gusid", URSI "emulator-ursi",
    ticket "emulator-ticket", scrambler "emulator-scrambler",
    workplaces "wp-1" (transports "tr-1" SPICE, "tr-2" RDP) and "wp-2",
    and a 48 x 48 blue PNG for every GET under /images/ (workplace pictures).
"""

TOKEN = "emulator-token"
GUSID = "emulator-gusid"
URSI = "emulator-ursi"
TICKET = "emulator-ticket"
SCRAMBLER = "emulator-scrambler"
RECONNECT_TOKEN = "emulator-reconnect-token"


def parse_version(text):
    """Leading dotted integers, trailing zero segments dropped ("7.0" == "7")."""
    parts = []
    for piece in (text or "").strip().split("."):
        digits = ""
        for ch in piece.strip():
            if ch.isdigit():
                digits += ch
            else:
                break
        if not digits:
            break
        parts.append(int(digits))
        if digits != piece.strip():
            break
    while parts and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


def at_least(version, other):
    return parse_version(version) >= parse_version(other)


def endpoints(version):
    """Call name -> (module, module version, path) for a broker of `version`."""
    table = {
        "discover": ("", "", "/api/discover"),
        "discover_info": ("", "", "/api/discover/info"),
        "authenticators": ("auth", "draft", "/api/auth/draft/authenticators"),
        "login": ("auth", "1", "/api/auth/v1/legacy/login"),
        "logout": ("auth", "1", "/api/auth/v1/legacy/logout"),
        "services": ("", "", "/rest/connection"),
        "enable": ("", "", "/rest/kestravon/enable/{workplace}/{transport}"),
        "preconnection": ("client", "1.1", "/api/client/v1.1/preconnectionInfo/{ticket}"),
        "connection": ("client", "1.1", "/api/client/v1.1/connectionInfo/{ticket}"),
    }
    if not version:
        return table
    for current in ("7.0", "6.1", "6.0", "5.1"):
        if at_least(version, current):
            v = current
            table.update({
                "settings": ("auth", v, "/api/auth/v%s/settings" % v),
                "authenticators": ("auth", v, "/api/auth/v%s/authenticators" % v),
                "login": ("auth", v, "/api/auth/v%s/legacy/login" % v),
                "logout": ("auth", v, "/api/auth/v%s/legacy/logout" % v),
                "enable": ("client", v, "/api/client/v%s/enable/{workplace}/{transport}" % v),
                "preconnection": ("client", v, "/api/client/v%s/preconnectionInfo/{ticket}" % v),
                "connection": ("client", v, "/api/client/v%s/connectionInfo/{ticket}" % v),
                "services": ("client", v, "/api/client/v%s/servicesList" % v),
                "component_info": ("client", v, "/api/client/v%s/component_info/{ticket}" % v),
                "reconnect": ("client", v, "/api/client/v%s/reconnect" % v),
                "enable_async": ("client", v, "/api/client/v%s/enable_async" % v),
                "enable_async_poll": ("client", v, "/api/client/v%s/enable_async/{job}" % v),
            })
            if v == "7.0":
                table.update({
                    "login": ("auth", v, "/api/auth/v7.0/login"),
                    "logout": ("auth", v, "/api/auth/v7.0/logout"),
                    "login_2fa": ("auth", v, "/api/auth/v7.0/login/2fa"),
                    "machine_state": ("client", v, "/api/client/v7.0/service/{uuid}/machine_state"),
                })
            return table
    if at_least(version, "5"):
        table.update({
            "settings": ("auth", "1.4", "/api/auth/v1.4/settings"),
            "authenticators": ("auth", "1.4", "/api/auth/v1.4/authenticators"),
            "login": ("auth", "1.4", "/api/auth/v1.4/legacy/login"),
            "logout": ("auth", "1.4", "/api/auth/v1.4/legacy/logout"),
            "enable": ("client", "1.3", "/api/client/v1.3/enable/{workplace}/{transport}"),
            "preconnection": ("client", "1.3", "/api/client/v1.3/preconnectionInfo/{ticket}"),
            "connection": ("client", "1.3", "/api/client/v1.3/connectionInfo/{ticket}"),
            "services": ("client", "1.3", "/api/client/v1.3/servicesList"),
        })
    elif at_least(version, "4.3.1"):
        table.update({
            "settings": ("auth", "1.3", "/api/auth/v1.3/settings"),
            "authenticators": ("auth", "1.3", "/api/auth/v1.3/authenticators"),
            "login": ("auth", "1.3", "/api/auth/v1.3/legacy/login"),
            "logout": ("auth", "1.3", "/api/auth/v1.3/legacy/logout"),
            "preconnection": ("client", "1.2", "/api/client/v1.2/preconnectionInfo/{ticket}"),
            "connection": ("client", "1.2", "/api/client/v1.2/connectionInfo/{ticket}"),
            "services": ("client", "1.2", "/api/client/v1.2/servicesList"),
        })
    elif at_least(version, "4.3"):
        table.update({
            "authenticators": ("auth", "1.2", "/api/auth/v1.2/authenticators"),
            "login": ("auth", "1.2", "/api/auth/v1.2/legacy/login"),
            "logout": ("auth", "1.2", "/api/auth/v1.2/legacy/logout"),
            "services": ("client", "1.2", "/api/client/v1.2/servicesList"),
            "preconnection": ("client", "1.2", "/api/client/v1.2/preconnectionInfo/{ticket}"),
            "connection": ("client", "1.2", "/api/client/v1.2/connectionInfo/{ticket}"),
        })
    elif at_least(version, "4.2"):
        table["authenticators"] = ("auth", "1.1", "/api/auth/v1.1/authenticators")
    elif at_least(version, "4.1.2"):
        table["authenticators"] = ("auth", "1", "/api/auth/v1/authenticators")
    return table


def path(version, call):
    """The path template of `call` for a broker of `version`; None when it has none."""
    entry = endpoints(version).get(call)
    return entry[2] if entry else None


def _discover(version):
    modules = {}
    for module, module_version, _ in endpoints(version).values():
        if module and module_version:
            modules.setdefault(module, set()).add(module_version)
    return {
        "server": {"version": version},
        "modules": [
            {"id": module,
             "versions": [{"version": v, "url": "/api/%s/v%s" % (module, v)} for v in sorted(versions)]}
            for module, versions in sorted(modules.items())
        ],
    }


def _auth_meta(**values):
    meta = {"type": "", "webAuth": "", "redirectUri": "", "pkinit_support": "", "pkinit_login": "",
            "pkinit_finalize": "", "pkinit_raw": "", "client_callback": "",
            "kerberos_support": False, "use_otp": False, "multi_step": False}
    meta.update(values)
    return meta


def _authenticators():
    return [
        {"authId": 1, "auth": "local", "authSmallName": "Local", "type": "LocalAuthenticator",
         "authUuid": "auth-uuid-1", "domain_name": "", "authMeta": _auth_meta()},
        {"authId": 2, "auth": "corp", "authSmallName": "Corp", "type": "LDAPAuthenticator",
         "authUuid": "auth-uuid-2", "domain_name": "corp.example", "authMeta": _auth_meta(use_otp=True)},
    ]


def _workplace(version, wid, name, transports):
    w = {
        "id": wid, "name": name, "img_id": "", "img_url": "", "help_url": "", "autorun": False,
        "maintenance": False, "in_use": False, "to_be_replaced": False, "to_be_replaced_text": "",
        "comments": "",
        "group": {"id": "grp-1", "name": "Desktops", "priority": 1, "comments": "", "img_id": "", "img_url": ""},
        "transports": transports,
    }
    if at_least(version, "4.3"):
        w.update({"published_name": name, "viewer_connected": False, "allowed_show_pool": True,
                  "text_error": "", "workplace_restart_allowed": at_least(version, "7.0"),
                  "api_version": version})
    return w


def _workplaces(version):
    items = [
        _workplace(version, "wp-1", "Office desktop",
                   [{"id": "tr-1", "name": "SPICE", "type": "KSTVSPICETransport"},
                    {"id": "tr-2", "name": "RDP", "type": "RDPTransport"}]),
        _workplace(version, "wp-2", "Lab desktop", [{"id": "tr-3", "name": "SPICE", "type": "KSTVSPICETransport"}]),
    ]
    return items if at_least(version, "4.3") else {"result": items, "date": 0}


def _connection_info():
    return {
        "host": "127.0.0.1", "port": "5900", "proxy": "", "transport": "KSTVSPICETransport",
        "transportParams": {"username": "user", "password": "emulator-password", "tlsPort": 0},
        "suid": GUSID, "uizr": URSI, "reconnectToken": RECONNECT_TOKEN,
    }


def _ok(body, status=200):
    return {"status": status, "json": body}


def routes(version):
    """The default routes of a broker that reports API `version` (None: no broker at all)."""
    if version is None:
        return []
    t = endpoints(version)
    v5 = at_least(version, "5")
    answers = {
        "discover": ("GET", _ok(_discover(version))),
        "discover_info": ("GET", _ok({"fqdn": "broker.emulator", "portal_name": "Emulator",
                                      "ip_address": "127.0.0.1"})),
        "authenticators": ("GET", _ok(_authenticators())),
        "settings": ("GET", _ok({"clientKeepUserLogin": True, "clientKeepUserPassword": True,
                                 "userSessionLength": 3600, "clientBackgroundResourceListRefreshPeriod": 300,
                                 "clientReconnectionAttempts": 3, "farmName": "Emulator farm"})),
        "login": ("POST", _ok({"result": "ok", "token": TOKEN, "suid": GUSID})),
        "login_2fa": ("POST", _ok({"result": "ok", "token": TOKEN, "suid": GUSID})),
        "logout": ("POST", _ok({"result": "ok"})),
        "services": ("GET", _ok(_workplaces(version))),
        "enable": ("GET", _ok({"ticket": TICKET, "scrambler": SCRAMBLER} if v5 else
                              {"date": 0, "result": {"ticket": TICKET, "scrambler": SCRAMBLER}, "error": ""})),
        "enable_async": ("POST", _ok({"uuid": "job-1", "service": "wp-1", "transport": "tr-1",
                                      "status": "done", "delay": 1, "ticket": TICKET, "scrambler": SCRAMBLER,
                                      "message": ""}, 201)),
        "enable_async_poll": ("GET", _ok({"uuid": "job-1", "service": "wp-1", "transport": "tr-1",
                                          "status": "done", "delay": 1, "ticket": TICKET,
                                          "scrambler": SCRAMBLER, "message": ""})),
        "preconnection": ("GET", _ok({"protocol": "KSTVSPICETransport", "retryable": False,
                                      "suid": GUSID, "uizr": URSI})),
        "connection": ("GET", _ok(_connection_info())),
        "component_info": ("PATCH", _ok({})),
        "reconnect": ("POST", _ok({"reconnectToken": RECONNECT_TOKEN + "-2", "proxy": "wss://127.0.0.1/proxy"})),
        "machine_state": ("PATCH", _ok({"status": "ok", "message": "Restarting", "timeout": 120})),
    }
    result = []
    for call, (method, reply) in answers.items():
        if call in t:
            result.append({"method": method, "path": t[call][2], "reply": reply})
    # Older brokers: client version and transport data under /rest/client.
    result.append({"method": "GET", "path": "/rest/client",
                   "reply": _ok({"result": {"downloadUrl": "https://download.emulator/client",
                                            "availableVersion": "9.9", "requiredVersion": "1.0"}})})
    result.append({"method": "GET", "path": "/rest/client/{ticket}/{scrambler}",
                   "reply": _ok({"result": "transport-data"})})
    # Workplace and group pictures: any path under /images/ is a small PNG.
    result.append({"method": "GET", "path": "/images/*",
                   "reply": {"status": 200, "headers": [["Content-Type", "image/png"]],
                             "body_base64": IMAGE_PNG_BASE64}})
    return result


def _png(width, height, rgb):
    """A PNG of one colour, made without any imaging library."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


IMAGE_PNG_BASE64 = __import__("base64").b64encode(_png(48, 48, (0x2a, 0x7d, 0xe1))).decode("ascii")


def scenario(name, version):
    """Scripted routes for a named special case on a broker of `version`."""
    t = endpoints(version)

    def p(call):
        if call not in t:
            raise KeyError("a broker of API %r has no %s call" % (version, call))
        return t[call][2]

    job = {"uuid": "job-1", "service": "wp-1", "transport": "tr-1", "delay": 1, "message": "Preparing"}
    if name == "second-factor":
        return [
            {"method": "POST", "path": p("login"),
             "reply": _ok({"result": "2fa", "detail": "Enter the code", "state": "emulator-state"}, 202)},
            {"method": "POST", "path": p("login_2fa"),
             "reply": _ok({"result": "ok", "token": TOKEN, "suid": GUSID})},
        ]
    if name in ("async-enable-done", "async-enable-failed"):
        last = dict(job, status="done", ticket=TICKET, scrambler=SCRAMBLER, message="") \
            if name == "async-enable-done" else dict(job, status="failed", message="No free machine")
        return [
            {"method": "POST", "path": p("enable_async"), "reply": _ok(dict(job, status="pending"), 201)},
            {"method": "GET", "path": p("enable_async_poll"),
             "replies": [_ok(dict(job, status="pending")), _ok(last)]},
        ]
    if name == "async-enable-missing":
        return [{"method": "POST", "path": p("enable_async"),
                 "reply": _ok({"status_code": 404, "detail": "Not Found"}, 404)}]
    if name == "expired-session":
        return [{"method": "GET", "path": p("services"),
                 "replies": [_ok({"status_code": 401, "detail": "Session expired"}, 401),
                             _ok(_workplaces(version))]}]
    if name == "forbidden":
        return [{"method": "GET", "path": p("services"),
                 "reply": _ok({"status_code": 403, "detail": "Forbidden"}, 403)}]
    if name == "wrong-password":
        return [{"method": "POST", "path": p("login"),
                 "reply": _ok({"result": "error", "error": "invalid credentials", "detail": "Wrong password"})}]
    if name == "second-factor-twice":
        need = _ok({"result": "2fa", "detail": "Enter the code", "state": "emulator-state"}, 202)
        return [
            {"method": "POST", "path": p("login"), "reply": need},
            {"method": "POST", "path": p("login_2fa"),
             "replies": [_ok({"result": "2fa", "detail": "Enter the second code", "state": "emulator-state-2"}, 202),
                         _ok({"result": "ok", "token": TOKEN, "suid": GUSID})]},
        ]
    if name == "wrong-code":
        return [
            {"method": "POST", "path": p("login"),
             "reply": _ok({"result": "2fa", "detail": "Enter the code", "state": "emulator-state"}, 202)},
            {"method": "POST", "path": p("login_2fa"),
             "reply": _ok({"result": "error", "error": "invalid code", "detail": "Wrong code"})},
        ]
    if name == "login-unauthorized":
        return [{"method": "POST", "path": p("login"),
                 "reply": _ok({"status_code": 401, "detail": "Not authorized"}, 401)}]
    if name == "forbidden-once":
        return [{"method": "GET", "path": p("services"),
                 "replies": [_ok({"status_code": 403, "detail": "Forbidden"}, 403), _ok(_workplaces(version))]}]
    if name == "aggregator":
        def with_node(reply, node):
            return dict(reply, headers=[["Last-Aggregator", node]])
        routes = [
            {"method": "POST", "path": p("login"),
             "reply": with_node(_ok({"result": "ok", "token": TOKEN, "suid": GUSID}), "node-1")},
            {"method": "GET", "path": p("services"),
             "replies": [with_node(_ok(_workplaces(version)), "node-2")]},
        ]
        if "discover_info" in t:
            routes.append({"method": "GET", "path": p("discover_info"),
                           "reply": with_node(_ok({"fqdn": "broker.emulator", "portal_name": "Emulator",
                                                   "ip_address": "127.0.0.1"}), "node-3")})
        return routes
    if name == "web-signin":
        web = _auth_meta(type="SAMLAuthenticator", webAuth="https://idp.emulator/signin?app=kstv",
                         redirectUri="https://idp.emulator/done", client_callback="callback")
        return [{"method": "GET", "path": p("authenticators"),
                 "reply": _ok([{"authId": 3, "auth": "web", "authSmallName": "Web", "type": "SAMLAuthenticator",
                                "authUuid": "auth-uuid-3", "domain_name": "", "authMeta": web}]
                              + _authenticators())}]
    if name == "connection-html-500":
        return [{"method": "GET", "path": p("connection"),
                 "reply": {"status": 500, "headers": [["Content-Type", "text/html"]],
                           "body": "<html><body><h1>502 Bad Gateway</h1></body></html>"}}]
    if name == "connection-json-500":
        return [{"method": "GET", "path": p("connection"),
                 "reply": _ok({"status_code": 500, "detail": "Broker failure"}, 500)}]
    if name == "not-ready":
        return [{"method": "GET", "path": p("preconnection"),
                 "replies": [_ok({"protocol": "KSTVSPICETransport", "retryable": True, "suid": GUSID,
                                  "uizr": URSI}),
                             _ok({"protocol": "KSTVSPICETransport", "retryable": False, "suid": GUSID,
                                  "uizr": URSI})]}]
    if name in ("legacy-script", "legacy-script-not-ready", "legacy-script-refused"):
        # A broker that describes the viewer start as a script (the transport
        # data of /rest/client/<ticket>/<scrambler>) for a SPICE workplace.
        script = legacy_script("pane-viewer.exe", LEGACY_VIEWER_FILE)
        replies = [_ok({"result": script})]
        if name == "legacy-script-not-ready":
            replies.insert(0, _ok({"error": "The workplace is starting", "retryable": "1"}))
        if name == "legacy-script-refused":
            replies = [_ok({"error": "The workplace is locked", "retryable": "0"})]
        return [
            {"method": "GET", "path": p("preconnection"),
             "reply": _ok({"protocol": "SPICETransport", "retryable": False, "suid": GUSID, "uizr": URSI})},
            {"method": "GET", "path": "/rest/client/{ticket}/{scrambler}", "replies": replies},
        ]
    raise KeyError("unknown scenario %r" % name)


# The viewer's parameter file inside the legacy script.
LEGACY_VIEWER_FILE = ("[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=5900\n"
                      "password=emulator-spice-password\ntitle=Office desktop\n")


def legacy_script(executable, viewer_file):
    """The transport data of an older broker: base64 of the bzip2-compressed script."""
    import bz2
    text = ("# Kestravon transport script\n"
            "import tools\n"
            "executable = tools.findApp('%s')\n"
            "theFile = '''%s'''\n"
            "tools.run(executable, tools.tempFile(theFile, '.vv'))\n") % (executable, viewer_file)
    return __import__("base64").b64encode(bz2.compress(text.encode("latin-1"))).decode("ascii")


SCENARIOS = ("second-factor", "second-factor-twice", "wrong-code", "login-unauthorized", "forbidden-once",
             "aggregator", "web-signin", "async-enable-done", "async-enable-failed", "async-enable-missing",
             "expired-session", "forbidden", "wrong-password", "connection-html-500", "connection-json-500",
             "not-ready", "legacy-script", "legacy-script-not-ready", "legacy-script-refused")
