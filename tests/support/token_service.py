#!/usr/bin/python3
"""An OAuth 2.0 provider for the tests: authorization, token and introspection endpoints over TLS.

Usage: token_service.py PORT CONTROL_PORT CERT KEY   (a port 0: one the system chooses; once both
listen, "ready PORT CONTROL_PORT" on standard output names them)

HTTPS on 127.0.0.1:PORT (the certificate and key given):
  GET  /authorize   the authorization code flow with PKCE (S256) and a loopback redirect
  POST /device      the device authorization grant (RFC 8628): a device code, a user code, the
                    verification address and the polling interval
  POST /token       grant_type authorization_code, refresh_token or the device code's; RFC 6749
                    and RFC 8628 answers and errors
  POST /introspect  RFC 7662: {"active": true, "username", "exp", ...} or {"active": false}
Plain HTTP on 127.0.0.1:CONTROL_PORT, for the test's fixture only (form in, text out):
  POST /client   id, secret         registers a client (a secret "" means a public client)
  POST /issue    login, client      issues tokens as a sign-in would: "ACCESS REFRESH"
  POST /mode     any of rotate (0/1), expires_in (a JSON value, put in the answer as it is:
                 3600, 1e10, -5, "3600"), refuse_refresh (0/1),
                 refuse_consent (0/1), login (who signs in at /authorize),
                 inactive_client (introspection reads that client's tokens as inactive; "" none),
                 answer (json, not_json, without_access_token: what /token answers),
                 device_script (what each poll of a device code is answered, comma-separated,
                 the last repeated: pending, slow_down, expired, denied, success),
                 device_interval (seconds), device_expires_in (seconds)
  POST /revoke   token              the access or refresh token is no longer valid
  POST /expire                      every access token issued so far has expired
  GET  /counters                    "refreshes N" (refresh grants asked for, answered or
                                    refused), "introspections N", and "refreshes.CLIENT N" for
                                    each client that asked for one, one a line;
                                    "device_polls N" and "device_gap.I MS", the milliseconds
                                    between poll I and the one before it
Standard library only. Runs until SIGTERM or SIGINT.
"""
import base64
import hashlib
import http.server
import json
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse

# How long a connection may stay silent; a client that stops mid-request is dropped.
CONNECTION_TIMEOUT = 30
# How soon a server notices it is to stop; the tests stop one after each case.
POLL_INTERVAL = 0.05
# The most bytes a request body may have; these endpoints take a few short fields.
MAX_BODY = 64 * 1024


class State:
    """Everything the endpoints share, guarded by one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.clients = {}  # id -> secret ("" for a public client)
        self.codes = {}  # code -> dict(client, redirect_uri, challenge, login, scope)
        self.access = {}  # token -> dict(login, client, scope, exp)
        self.refresh = {}  # token -> dict(login, client, scope)
        self.rotate = False
        self.expires_in = 3600
        self.refuse_refresh = False
        self.refuse_consent = False
        self.login = "kestrin"
        self.answer = "json"
        self.inactive_client = ""
        self.refreshes = 0
        self.refreshes_of = {}  # client -> refresh grants it asked for
        self.introspections = 0
        self.device_script = ["success"]
        self.device_interval = 1
        self.device_expires_in = 600
        self.devices = {}  # device code -> dict(client, scope, polls)
        self.device_polls = []  # monotonic times of the device code's polls

    def issue(self, login, client, scope, with_refresh=True):
        access = "at-" + secrets.token_urlsafe(24)
        self.access[access] = {"login": login, "client": client, "scope": scope,
                               "exp": int(time.time()) + lifetime(self.expires_in)}
        tokens = {"access_token": access, "token_type": "Bearer", "expires_in": self.expires_in,
                  "scope": scope}
        if with_refresh:
            refresh = "rt-" + secrets.token_urlsafe(32)
            self.refresh[refresh] = {"login": login, "client": client, "scope": scope}
            tokens["refresh_token"] = refresh
        return tokens


STATE = State()


def lifetime(expires_in):
    """The seconds an access token lives for introspection, whatever expires_in says."""
    try:
        return int(min(max(float(expires_in), 0), 10 ** 12))
    except (TypeError, ValueError):
        return 0


class OAuthError(Exception):
    def __init__(self, status, error, description):
        super().__init__(description)
        self.status = status
        self.error = error
        self.description = description


def read_form(handler):
    length = int(handler.headers.get("Content-Length") or 0)
    if length > MAX_BODY:
        raise OAuthError(400, "invalid_request", "request too large")
    body = handler.rfile.read(length).decode("utf-8", "replace")
    return {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii", "replace")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def loopback_redirect(uri):
    """Whether uri is http://127.0.0.1:<port>/... or http://[::1]:<port>/... (RFC 8252)."""
    parts = urllib.parse.urlsplit(uri)
    if parts.scheme != "http" or parts.netloc.rpartition(":")[0] not in ("127.0.0.1", "[::1]"):
        return False
    try:
        return parts.port is not None and parts.port > 0
    except ValueError:
        return False


def with_query(uri, fields):
    return uri + ("&" if urllib.parse.urlsplit(uri).query else "?") + urllib.parse.urlencode(fields)


DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
# What each step of a device script answers: an RFC 8628 error, or None for the tokens.
DEVICE_ERRORS = {"pending": "authorization_pending", "slow_down": "slow_down",
                 "expired": "expired_token", "denied": "access_denied", "success": None}


class Handler(http.server.BaseHTTPRequestHandler):
    """The provider's endpoints, on a TLS connection whose handshake runs in this thread."""

    timeout = CONNECTION_TIMEOUT

    def setup(self):
        self.request.settimeout(CONNECTION_TIMEOUT)
        self.request.do_handshake()
        super().setup()

    def send(self, status, content_type, body, headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, document, headers=()):
        self.send(status, "application/json", json.dumps(document), headers)

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path != "/authorize":
            self.send(404, "text/plain", "not found\n")
            return
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query).items()}
        client = query.get("client_id", "")
        redirect = query.get("redirect_uri", "")
        with STATE.lock:
            known = client in STATE.clients
            refuse = STATE.refuse_consent
            login = STATE.login
        # Without a known client and a loopback redirect nothing may be sent anywhere.
        if not known:
            self.send(400, "text/html", "<p>Unknown client.</p>\n")
            return
        if not loopback_redirect(redirect):
            self.send(400, "text/html", "<p>The redirect URI is not a loopback address.</p>\n")
            return
        state = {"state": query["state"]} if "state" in query else {}
        if (query.get("response_type") != "code" or query.get("code_challenge_method") != "S256"
                or not query.get("code_challenge")):
            fields = {"error": "invalid_request",
                      "error_description": "response_type code with an S256 code challenge needed"}
        elif refuse:
            fields = {"error": "access_denied", "error_description": "The user refused."}
        else:
            code = "code-" + secrets.token_urlsafe(16)
            with STATE.lock:
                STATE.codes[code] = {"client": client, "redirect_uri": redirect,
                                     "challenge": query["code_challenge"], "login": login,
                                     "scope": query.get("scope", "")}
            fields = {"code": code}
        fields.update(state)
        self.send_response(302)
        self.send_header("Location", with_query(redirect, fields))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        try:
            form = read_form(self)
            if self.path == "/token":
                self.token(form)
            elif self.path == "/device":
                self.device(form)
            elif self.path == "/introspect":
                self.introspect(form)
            else:
                self.send(404, "text/plain", "not found\n")
        except OAuthError as error:
            headers = [("WWW-Authenticate", "Basic")] if error.status == 401 else []
            self.send_json(error.status, {"error": error.error,
                                          "error_description": error.description}, headers)

    def client_of(self, form):
        """The client the request authenticates as (client_secret_basic or _post)."""
        client = form.get("client_id", "")
        secret = form.get("client_secret")
        authorization = self.headers.get("Authorization", "")
        if authorization.startswith("Basic "):
            try:
                pair = base64.b64decode(authorization[6:], validate=True).decode("utf-8")
            except ValueError:
                raise OAuthError(401, "invalid_client", "Malformed client credentials.")
            client, _, secret = (urllib.parse.unquote_plus(p) for p in pair.partition(":"))
        with STATE.lock:
            registered = STATE.clients.get(client)
        if registered is None:
            raise OAuthError(401, "invalid_client", "Unknown client.")
        if registered and secret != registered:
            raise OAuthError(401, "invalid_client", "Client authentication failed.")
        return client

    def device(self, form):
        client = self.client_of(form)
        code = "dc-" + secrets.token_urlsafe(24)
        user_code = "%04d-%04d" % (secrets.randbelow(10000), secrets.randbelow(10000))
        with STATE.lock:
            STATE.devices[code] = {"client": client, "scope": form.get("scope", ""), "polls": 0}
            interval, expires_in = STATE.device_interval, STATE.device_expires_in
        base = "https://127.0.0.1:%d/device/verify" % self.server.server_address[1]
        self.send_json(200, {"device_code": code, "user_code": user_code,
                             "verification_uri": base,
                             "verification_uri_complete": base + "?code=" + user_code,
                             "expires_in": expires_in, "interval": interval})

    def device_token(self, form, client):
        """One poll of a device code: the next step of the script."""
        device = STATE.devices.get(form.get("device_code", ""))
        STATE.device_polls.append(time.monotonic())
        if device is None or device["client"] != client:
            raise OAuthError(400, "invalid_grant", "Unknown device code.")
        script = STATE.device_script
        step = script[min(device["polls"], len(script) - 1)]
        device["polls"] += 1
        error = DEVICE_ERRORS[step]
        if error:
            raise OAuthError(400, error, "Device code: " + step)
        del STATE.devices[form["device_code"]]
        return STATE.issue(STATE.login, client, device["scope"])

    def token(self, form):
        grant = form.get("grant_type", "")
        if grant not in ("authorization_code", "refresh_token", DEVICE_GRANT):
            raise OAuthError(400, "unsupported_grant_type", "Unsupported grant type.")
        if grant == "refresh_token":
            with STATE.lock:
                STATE.refreshes += 1
        client = self.client_of(form)
        with STATE.lock:
            if grant == "refresh_token":
                STATE.refreshes_of[client] = STATE.refreshes_of.get(client, 0) + 1
            if grant == DEVICE_GRANT:
                tokens = self.device_token(form, client)
            elif grant == "authorization_code":
                tokens = self.exchange_code(form, client)
            else:
                tokens = self.refresh_tokens(form, client)
            answer = STATE.answer
        if answer == "not_json":
            self.send(200, "text/html", "<html><body>Sign-in service unavailable</body></html>\n")
            return
        if answer == "without_access_token":
            del tokens["access_token"]
        self.send_json(200, tokens)

    @staticmethod
    def exchange_code(form, client):
        grant = STATE.codes.pop(form.get("code", ""), None)
        if (grant is None or grant["client"] != client
                or grant["redirect_uri"] != form.get("redirect_uri")
                or s256(form.get("code_verifier", "")) != grant["challenge"]):
            raise OAuthError(400, "invalid_grant", "The authorization code is not valid.")
        return STATE.issue(grant["login"], client, grant["scope"])

    @staticmethod
    def refresh_tokens(form, client):
        token = form.get("refresh_token", "")
        grant = STATE.refresh.get(token)
        if STATE.refuse_refresh or grant is None or grant["client"] != client:
            raise OAuthError(400, "invalid_grant", "Token has been expired or revoked.")
        scope = form.get("scope") or grant["scope"]
        if STATE.rotate:
            del STATE.refresh[token]
        return STATE.issue(grant["login"], client, scope, with_refresh=STATE.rotate)

    def introspect(self, form):
        with STATE.lock:
            STATE.introspections += 1
            grant = STATE.access.get(form.get("token", ""))
            if (grant is None or grant["exp"] <= time.time()
                    or grant["client"] == STATE.inactive_client):
                document = {"active": False}
            else:
                document = {"active": True, "username": grant["login"], "exp": grant["exp"],
                            "client_id": grant["client"], "scope": grant["scope"],
                            "token_type": "Bearer"}
        self.send_json(200, document)

    def log_message(self, format, *args):
        # Paths carry codes and states, never tokens (those travel in bodies); keep the log short.
        sys.stderr.write("token service: %s\n" % (format % args))


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """What the test's fixture sets and reads."""

    timeout = CONNECTION_TIMEOUT

    def reply(self, status, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/counters":
            self.reply(404, "not found\n")
            return
        with STATE.lock:
            text = "refreshes %d\nintrospections %d\n" % (STATE.refreshes, STATE.introspections)
            for client, count in STATE.refreshes_of.items():
                text += "refreshes.%s %d\n" % (client, count)
            text += "device_polls %d\n" % len(STATE.device_polls)
            for i in range(1, len(STATE.device_polls)):
                gap = STATE.device_polls[i] - STATE.device_polls[i - 1]
                text += "device_gap.%d %d\n" % (i, int(gap * 1000))
            self.reply(200, text)

    def do_POST(self):
        try:
            form = read_form(self)
        except OAuthError as error:
            self.reply(400, error.description + "\n")
            return
        with STATE.lock:
            if self.path == "/client":
                STATE.clients[form["id"]] = form.get("secret", "")
                text = "ok\n"
            elif self.path == "/issue":
                tokens = STATE.issue(form["login"], form["client"], "")
                text = "%s %s\n" % (tokens["access_token"], tokens["refresh_token"])
            elif self.path == "/mode":
                text = self.set_modes(form)
            elif self.path == "/revoke":
                STATE.access.pop(form["token"], None)
                STATE.refresh.pop(form["token"], None)
                text = "ok\n"
            elif self.path == "/expire":
                for grant in STATE.access.values():
                    grant["exp"] = 0
                text = "ok\n"
            else:
                self.reply(404, "not found\n")
                return
        if text is None:
            self.reply(400, "unknown mode\n")
        else:
            self.reply(200, text)

    @staticmethod
    def set_modes(form):
        for name, value in form.items():
            if name == "rotate":
                STATE.rotate = value == "1"
            elif name == "expires_in":
                STATE.expires_in = json.loads(value)
            elif name == "refuse_refresh":
                STATE.refuse_refresh = value == "1"
            elif name == "refuse_consent":
                STATE.refuse_consent = value == "1"
            elif name == "login":
                STATE.login = value
            elif name == "inactive_client":
                STATE.inactive_client = value
            elif name == "answer" and value in ("json", "not_json", "without_access_token"):
                STATE.answer = value
            elif name == "device_script" and all(step in DEVICE_ERRORS for step in value.split(",")):
                STATE.device_script = value.split(",")
            elif name == "device_interval":
                STATE.device_interval = int(value)
            elif name == "device_expires_in":
                STATE.device_expires_in = int(value)
            else:
                return None
        return "ok\n"

    def log_message(self, format, *args):
        pass


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        super().__init__(address, Handler)
        # The handshake runs in the request's thread (Handler.setup), so that a client that
        # never completes it holds up only itself.
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    port, control_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    stop = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    servers = [TlsServer(("127.0.0.1", port), context),
               ControlServer(("127.0.0.1", control_port), ControlHandler)]
    for server in servers:
        threading.Thread(target=server.serve_forever, args=(POLL_INTERVAL,), daemon=True).start()
    print("ready %d %d" % (servers[0].server_address[1], servers[1].server_address[1]), flush=True)
    signal.sigwait(stop)
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
