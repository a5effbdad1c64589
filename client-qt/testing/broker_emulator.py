#!/usr/bin/python3
"""A scriptable stand-in for the Kestravon broker, for the client's tests.

It serves HTTP or HTTPS on a loopback port and answers each request from a
script: per route (method and path) a list of replies taken in call order,
the last one repeating.  A reply can be late, trickle its body, stall after
its headers, or close the connection without a word.  Every request is
recorded, so a test can check what the client sent.

The script arrives on a separate plain-HTTP control port (so a TLS emulator
is steered the same way) or from a JSON file given with --script:

    POST /__emulator/script    {"routes": [route...], "replace": false}
    POST /__emulator/route     route
    POST /__emulator/reset     drop scripted routes, counters and records
    GET  /__emulator/requests  every request recorded, oldest first
    DELETE /__emulator/requests
    POST /__emulator/api       {"version": "7.0"}: the broker's default routes
                               (null: none; see broker_defaults.py)
    POST /__emulator/scenario  {"name": "second-factor"}: scripted routes of a
                               special case for the current API version
    POST /__emulator/latency   {"ms": 1500}: every reply waits that long first
    POST /__emulator/hold      {"method": "GET", "path": "/api/..."}: requests of
                               that route are recorded, then answered only once
                               released (a route's placeholders and "*" apply)
    POST /__emulator/release   {"method": "GET", "path": "/api/..."}: the held
                               requests of that hold are answered, and later ones
                               are no longer held
    GET  /__emulator/health

A route:
    {"method": "GET", "path": "/api/client/v7.0/servicesList",
     "replies": [reply...]}
    "path" may hold placeholders ({uuid}, {anything}: one path segment) or
    end in "*" for a prefix match.  "method" "*" matches any method.
    Routes scripted later win over earlier ones and over the defaults.

A reply (every key optional):
    status      HTTP status (200)
    headers     {"Name": "value"} or [["Name", "value"], ...]
    body        text;  body_base64: bytes;  json: any JSON value (sets Content-Type)
    delay_ms    wait before anything is sent
    trickle     {"chunk": bytes, "pause_ms": ms}: the body in pieces
    stall       true: send the headers (and stall_after bytes of the body),
                then nothing until the client leaves
    close       true: read the request and close without replying
    redirect    "target": a 302 with that Location (status may override)
    no_length   true: no Content-Length; the body ends with the connection
    negotiate   true: the request must carry "Authorization: Negotiate <token>"
                that GSSAPI accepts with the keytab of $KRB5_KTNAME (a test
                KDC's service key); the initiator lands in the record as
                "negotiate_principal".  Without an accepted token the answer
                is "refused" (a reply), else a 401 asking for Negotiate.
    pkinit_check {"data_to_sign": base64}: a PKINIT finalize route. The
                body's "signed_authpack" must be a CMS signed-data (DER,
                base64) that `openssl cms -verify` accepts with the signer
                certificate it carries, whose content type is
                id-pkinit-authData (1.3.6.1.5.2.3.1) and whose content is
                data_to_sign. The verdict lands in the record as
                "pkinit_verified" (and "pkinit_error"); a refused signature
                gets "refused" (a reply), else a 400.
"""

import argparse
import base64
import json
import os
import re
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import broker_defaults


class Route:
    def __init__(self, entry, default=False):
        self.method = entry.get("method", "*").upper()
        self.path = entry["path"]
        self.replies = entry.get("replies") or [entry.get("reply", {"status": 200})]
        self.default = default
        self.calls = 0
        self.prefix = self.path.endswith("*")
        if self.prefix:
            self.regex = None
        else:
            parts = re.split(r"(\{[^}/]*\})", self.path)
            pattern = "".join("[^/]+" if p.startswith("{") and p.endswith("}") else re.escape(p)
                              for p in parts)
            self.regex = re.compile("^" + pattern + "$")

    def key(self):
        return (self.method, self.path)

    def matches(self, method, path):
        if self.method not in ("*", method):
            return False
        if self.prefix:
            return path.startswith(self.path[:-1])
        return self.regex.match(path) is not None

    def next_reply(self):
        reply = self.replies[min(self.calls, len(self.replies) - 1)]
        self.calls += 1
        return reply


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []      # scripted, newest last
        self.defaults = []    # the broker's default routes for an API version
        self.requests = []
        self.stopping = threading.Event()
        self.api_version = None
        self.latency_ms = 0
        self.holds = {}       # (method, path) -> (Route matching it, Event set on release)

    def add_route(self, entry):
        route = Route(entry)
        with self.lock:
            self.routes = [r for r in self.routes if r.key() != route.key()]
            self.routes.append(route)

    def set_api(self, version):
        with self.lock:
            self.api_version = version
            self.defaults = [Route(entry, default=True)
                             for entry in broker_defaults.routes(version)]

    def add_scenario(self, name, version=None):
        if version is None:
            version = self.api_version or ""
        for entry in broker_defaults.scenario(name, version):
            self.add_route(entry)

    def hold(self, entry):
        route = Route(entry)
        with self.lock:
            self.holds[route.key()] = (route, threading.Event())

    def release(self, entry):
        route = Route(entry)
        with self.lock:
            held = self.holds.pop(route.key(), None)
        if held:
            held[1].set()

    def holds_of(self, method, path):
        with self.lock:
            return [event for route, event in self.holds.values() if route.matches(method, path)]

    def find(self, method, path):
        with self.lock:
            for route in reversed(self.routes):
                if route.matches(method, path):
                    return route, route.next_reply()
            for route in self.defaults:
                if route.matches(method, path):
                    return route, route.next_reply()
        return None, None


STATE = State()


def import_gssapi():
    """Debian's python3-gssapi, also when the emulator runs without site packages (-S)."""
    try:
        import gssapi
    except ImportError:
        for folder in ("/usr/lib/python3/dist-packages",):
            if folder not in sys.path:
                sys.path.append(folder)
        import gssapi
    return gssapi


def accept_negotiate(header):
    """(initiator principal, None) for a Negotiate token GSSAPI accepts, else (None, why)."""
    scheme, _, value = header.partition(" ")
    if scheme.lower() != "negotiate" or not value.strip():
        return None, "no Negotiate token"
    try:
        gssapi = import_gssapi()
        token = base64.b64decode(value.strip(), validate=True)
        context = gssapi.SecurityContext(usage="accept")
        context.step(token)
        if not context.complete:
            return None, "the context needs a further exchange"
        return str(context.initiator_name), None
    except Exception as exc:  # a hostile or stale token is a refusal, never a crash
        return None, str(exc)


def check_pkinit(body, check):
    """None when the signed auth pack verifies (see pkinit_check), else why not."""
    import subprocess
    import tempfile
    try:
        signed = base64.b64decode(json.loads(body.decode("utf-8"))["signed_authpack"], validate=True)
    except (ValueError, KeyError, TypeError) as exc:
        return "no signed_authpack: %s" % exc
    expected = base64.b64decode(check.get("data_to_sign", ""))
    with tempfile.TemporaryDirectory(prefix="kstv-pkinit-") as folder:
        sig = os.path.join(folder, "sig.der")
        content = os.path.join(folder, "content.bin")
        with open(sig, "wb") as f:
            f.write(signed)
        # The signer certificate is self-issued in the tests: trust the
        # signature's own certificate, check the signature and content.
        verify = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", sig, "-binary",
                                 "-noverify", "-out", content], capture_output=True, timeout=30)
        if verify.returncode != 0:
            return "openssl cms -verify: " + verify.stderr.decode("utf-8", "replace").strip()
        printed = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", sig],
                                 capture_output=True, timeout=30)
        text = printed.stdout.decode("utf-8", "replace")
        if "(1.3.6.1.5.2.3.1)" not in text.split("eContentType:", 1)[-1].split("\n", 1)[0]:
            return "content type is not id-pkinit-authData"
        with open(content, "rb") as f:
            if f.read() != expected:
                return "signed content differs from data_to_sign"
    return None


class BrokerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestravonBrokerEmulator/1"

    def log_message(self, fmt, *args):
        # One line a request on standard output: the test shows it with a failure.
        sys.stdout.write("%s %s\n" % (self.log_date_time_string(), fmt % args))
        sys.stdout.flush()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            try:
                return self.rfile.read(int(length))
            except ValueError:
                return b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0] or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def serve(self):
        body = self.read_body()
        url = urlsplit(self.path)
        route, reply = STATE.find(self.command, url.path)
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
            "route": route.path if route else None,
            "peer_port": self.client_address[1],
            "time": time.time(),
        }
        if reply is not None and reply.get("negotiate"):
            principal, error = accept_negotiate(self.headers.get("Authorization", ""))
            record["negotiate_principal"] = principal
            record["negotiate_error"] = error
            if principal is None:
                reply = reply.get("refused") or {
                    "status": 401, "headers": [["WWW-Authenticate", "Negotiate"]],
                    "json": {"result": "error", "error": "Kerberos authentication failed"}}
        if reply is not None and reply.get("pkinit_check"):
            error = check_pkinit(body, reply["pkinit_check"])
            record["pkinit_verified"] = error is None
            record["pkinit_error"] = error
            if error is not None:
                reply = reply.get("refused") or {
                    "status": 400, "json": {"result": "error", "error": "Bad PKINIT signature", "detail": error}}
        with STATE.lock:
            STATE.requests.append(record)
        for released in STATE.holds_of(self.command, url.path):
            while not released.wait(0.2) and not STATE.stopping.is_set():
                pass
        if reply is None:
            reply = {"status": 404, "json": {"status_code": 404, "detail": "Not found"}}
        self.answer(reply)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = serve

    def wait(self, ms):
        STATE.stopping.wait(ms / 1000.0)

    def answer(self, reply):
        if STATE.latency_ms:
            self.wait(STATE.latency_ms)
        if reply.get("delay_ms"):
            self.wait(reply["delay_ms"])
        if reply.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = int(reply.get("status", 200))
        headers = reply.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        names = {h[0].lower() for h in headers}
        if "json" in reply:
            body = json.dumps(reply["json"]).encode("utf-8")
            if "content-type" not in names:
                headers.append(["Content-Type", "application/json"])
        elif "body_base64" in reply:
            body = base64.b64decode(reply["body_base64"])
        else:
            body = str(reply.get("body", "")).encode("utf-8")
        if "redirect" in reply:
            if "status" not in reply:
                status = 302
            headers.append(["Location", reply["redirect"]])

        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if reply.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "content-length" not in names:
            # A stalled reply promises a body (at least a byte) that never comes.
            length = max(len(body), 1) if reply.get("stall") else len(body)
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()

        if reply.get("stall"):
            sent = body[:int(reply.get("stall_after", 0))]
            if sent and self.command != "HEAD":
                self.wfile.write(sent)
                self.wfile.flush()
            while not STATE.stopping.is_set():
                # Wait for the client to go away. A stalled client sends
                # nothing more, so reading (not peeking: TLS cannot) is fine.
                try:
                    readable, _, _ = select.select([self.connection], [], [], 0.2)
                    if readable and not self.connection.recv(1):
                        break
                except (OSError, ssl.SSLError, ValueError):
                    break
            self.close_connection = True
            return
        if self.command == "HEAD":
            return
        trickle = reply.get("trickle")
        if trickle:
            chunk = max(1, int(trickle.get("chunk", 1)))
            for i in range(0, len(body), chunk):
                self.wfile.write(body[i:i + chunk])
                self.wfile.flush()
                if i + chunk < len(body):
                    self.wait(trickle.get("pause_ms", 100))
                if STATE.stopping.is_set():
                    break
        else:
            self.wfile.write(body)
        self.wfile.flush()


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply_json(self, value, status=200):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body_json(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length) if length else b""
        return json.loads(data.decode("utf-8")) if data else {}

    def do_GET(self):
        if self.path == "/__emulator/requests":
            with STATE.lock:
                self.reply_json(list(STATE.requests))
        elif self.path == "/__emulator/health":
            self.reply_json({"ok": True, "api": STATE.api_version})
        else:
            self.reply_json({"error": "unknown"}, 404)

    def do_DELETE(self):
        if self.path == "/__emulator/requests":
            with STATE.lock:
                STATE.requests.clear()
            self.reply_json({"ok": True})
        else:
            self.reply_json({"error": "unknown"}, 404)

    def do_POST(self):
        try:
            entry = self.body_json()
            if self.path == "/__emulator/script":
                apply_script(entry)
            elif self.path == "/__emulator/route":
                STATE.add_route(entry)
            elif self.path == "/__emulator/reset":
                with STATE.lock:
                    STATE.routes.clear()
                    STATE.requests.clear()
                    STATE.latency_ms = 0
                    for r in STATE.defaults:
                        r.calls = 0
            elif self.path == "/__emulator/api":
                STATE.set_api(entry.get("version"))
            elif self.path == "/__emulator/scenario":
                STATE.add_scenario(entry["name"], entry.get("version"))
            elif self.path == "/__emulator/latency":
                STATE.latency_ms = int(entry.get("ms", 0))
            elif self.path == "/__emulator/hold":
                STATE.hold(entry)
            elif self.path == "/__emulator/release":
                STATE.release(entry)
            else:
                self.reply_json({"error": "unknown"}, 404)
                return
            self.reply_json({"ok": True})
        except (ValueError, KeyError, TypeError, re.error) as exc:
            self.reply_json({"error": str(exc)}, 400)


def apply_script(entry):
    if entry.get("replace"):
        with STATE.lock:
            STATE.routes.clear()
    if "api" in entry:
        STATE.set_api(entry["api"])
    for name in entry.get("scenarios", []):
        STATE.add_scenario(name)
    for route in entry.get("routes", []):
        STATE.add_route(route)


class BrokerServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request.settimeout(10)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                # The client refused our certificate, or was only probing the port.
                return
        try:
            super().finish_request(request, client_address)
        finally:
            try:
                request.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--control-port", type=int, default=0, help="0: any free port")
    parser.add_argument("--ready-file",
                        help="written with the two ports (\"<port> <control port>\") once both listen")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--script")
    parser.add_argument("--api")
    args = parser.parse_args()

    if args.api is not None:
        STATE.set_api(args.api)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            apply_script(json.load(f))

    broker = BrokerServer(("127.0.0.1", args.port), BrokerHandler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        broker.tls = context
    control = ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    control.daemon_threads = True

    threading.Thread(target=control.serve_forever, daemon=True).start()
    port = broker.server_address[1]
    control_port = control.server_address[1]
    if args.ready_file:
        # Written whole under another name, then renamed: a reader never sees half a line.
        with open(args.ready_file + ".tmp", "w", encoding="ascii") as f:
            f.write("%d %d\n" % (port, control_port))
        os.replace(args.ready_file + ".tmp", args.ready_file)
    print("broker emulator on port %d, control port %d" % (port, control_port), flush=True)
    try:
        broker.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        STATE.stopping.set()


if __name__ == "__main__":
    import signal
    # A signal ends the process at once: an orderly interpreter exit can wait on
    # a request's thread that is still writing to a client.
    signal.signal(signal.SIGTERM, lambda *_: (STATE.stopping.set(), os._exit(0)))
    main()
