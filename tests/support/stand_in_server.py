#!/usr/bin/python3
"""A loopback HTTPS stand-in for the Halvo server, driven by a test through its standard input.

    stand_in_server.py --cert trusted|untrusted

The certificate comes from $HALVO_TEST_TLS_DIR (see tests/tls/mkcerts.sh): "trusted" is signed by
the CA that the test session trusts, "untrusted" by one that nothing trusts. The server listens on
127.0.0.1 with a port of the system's choice, prints "ready PORT", then reads one JSON command per
line and answers each with one JSON line. Every answer has "ok"; a failed command says why in
"error". Nothing else is ever written to standard output.

    {"cmd":"route","method":"GET","path":"/x","responses":[ANSWER,...]}
        Scripts the answers to METHOD PATH (the path compared without its query). Each request
        takes the next answer and the last one repeats. A path with no route and no handler
        answers 404.
    {"cmd":"handler","path":"/x","name":NAME,"config":{...}}
        Puts the server-side logic registered as NAME in charge of PATH (a path ending in "/"
        takes every path beneath it). A scripted route for the same method and path comes first.
    {"cmd":"handlerCommand","path":"/x","command":{...}}
        Hands COMMAND to the handler of PATH and answers with what it returns.
    {"cmd":"requests"}   -> {"ok":true,"requests":[{"method","path","headers","bodyBase64"},...]}
        Every request so far, in the order their heads and bodies arrived; "path" keeps the query
        and "headers" is a list of [name, value] in the order received.
    {"cmd":"awaitRequests","count":N,"timeoutMs":T}
        Answers like "requests" once at least N requests have arrived; refused when they have not
        within T milliseconds. A test waits on this instead of asking again and again.
    {"cmd":"release","name":NAME}
        Lets the answers held under NAME go (see "holdUntilReleased"), now and from then on.
    {"cmd":"clear"}      Forgets the routes, the handlers and the recorded requests.
    {"cmd":"quit"}       Stops the server; so does the end of standard input.

ANSWER: "status" (default 200), "headers" (list of [name, value], sent in that order),
"contentType", "location", "setCookie" (a string or a list), one of "body" (text), "bodyBase64" or
"bodySize" (that many filler bytes), "mode" ("length": Content-Length, the default; "chunked":
Transfer-Encoding: chunked), "chunkSize" (bytes per write, and per chunk in chunked mode; default:
the whole body at once), "delayBeforeHeadMs", "delayBetweenChunksMs", "dropAfterBytes" (close the
connection, without a TLS close and before the last chunk, once that many body bytes are sent or
the body ends, whichever comes first), "holdUntilReleased" (a NAME: nothing of the answer goes out
until the test releases NAME; a release that came first lets it through at once). Headers named in
"headers" are sent after Content-Type, Location and Set-Cookie; a Content-Length or
Transfer-Encoding among them replaces the one the mode would add, so a test can declare a length
the body does not have.

Server-side logic lives in Handler subclasses registered with @register_handler("name"), either
below or in a module of the folder stand_in_handlers/ beside this file, which is loaded at start
(such a module imports Handler and register_handler from stand_in_server).
"""

import argparse
import base64
import http
import http.server
import importlib
import json
import os
import pathlib
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback

FILLER = b"abcdefghijklmnopqrstuvwxyz0123456789"

# --- Requests and the server-side logic ------------------------------------------------------------


class Request:
    """One request as it arrived."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # the path with its query
        self.path, _, self.query = target.partition("?")
        self.headers = headers  # [(name, value)] in the order received
        self.body = body  # bytes

    def header(self, name):
        """The first value of the header NAME (in any case), or None."""
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def to_json(self):
        return {
            "method": self.method,
            "path": self.target,
            "headers": [[name, value] for name, value in self.headers],
            "bodyBase64": base64.b64encode(self.body).decode("ascii"),
        }


class Handler:
    """Server-side logic for one path, made from the "config" of its handler command.

    handle() gets a Request and returns an ANSWER dict (see the top of this file); command() gets
    the "command" of a handlerCommand and returns the JSON-ready answer. The core calls both with
    self.lock held, so a handler's state needs no further locking; the answer's delays are played
    after the lock is released.
    """

    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()

    def handle(self, request):
        raise NotImplementedError

    def command(self, command):
        return {"ok": False, "error": f"{type(self).__name__} takes no commands"}


HANDLERS = {}


def register_handler(name):
    def register(cls):
        HANDLERS[name] = cls
        return cls

    return register


@register_handler("echo")
class EchoHandler(Handler):
    """Answers with the request it got, as JSON; config "status" sets the status."""

    def handle(self, request):
        return {
            "status": self.config.get("status", 200),
            "contentType": "application/json",
            "body": json.dumps(request.to_json()),
        }


def load_handler_modules():
    folder = pathlib.Path(__file__).resolve().parent / "stand_in_handlers"
    if not folder.is_dir():
        return
    # Run as a script this module is __main__; handler modules import it by its own name.
    sys.modules.setdefault("stand_in_server", sys.modules[__name__])
    sys.dont_write_bytecode = True
    # The folder is a package, so a module can import another (stand_in_handlers.web_app) to add
    # to what it serves, whichever of the two is loaded first.
    if str(folder.parent) not in sys.path:
        sys.path.insert(0, str(folder.parent))
    for path in sorted(folder.glob("*.py")):
        importlib.import_module(f"stand_in_handlers.{path.stem}")


# --- State shared by the control loop and the connections ------------------------------------------


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.recorded = threading.Condition(self.lock)  # notified with every recorded request
        self.routes = {}  # (method, path) -> [answers, index of the next one]
        self.handlers = {}  # path -> Handler
        self.requests = []
        self.releases = {}  # NAME -> threading.Event, set once the test releases NAME

    def release_of(self, name):
        with self.lock:
            return self.releases.setdefault(name, threading.Event())

    def record(self, request):
        with self.lock:
            self.requests.append(request)
            self.recorded.notify_all()

    def answer_for(self, request):
        with self.lock:
            route = self.routes.get((request.method, request.path))
            if route is not None:
                answers, index = route
                route[1] = index + 1
                return answers[min(index, len(answers) - 1)]
            handler = self.handler_for(request.path)
        if handler is not None:
            with handler.lock:
                return handler.handle(request)
        return {
            "status": 404,
            "contentType": "text/plain",
            "body": f"no route for {request.method} {request.path}\n",
        }

    def handler_for(self, path):
        handler = self.handlers.get(path)
        if handler is not None:
            return handler
        best = None
        for prefix, candidate in self.handlers.items():
            if prefix.endswith("/") and path.startswith(prefix):
                if best is None or len(prefix) > len(best[0]):
                    best = (prefix, candidate)
        return best[1] if best else None

    # Control commands; each returns the JSON-ready answer.

    def cmd_route(self, command):
        answers = command["responses"]
        if not isinstance(answers, list) or not answers:
            raise ValueError("route needs at least one response")
        for answer in answers:
            check_answer(answer)
        with self.lock:
            self.routes[(command["method"], command["path"])] = [answers, 0]
        return {"ok": True}

    def cmd_handler(self, command):
        cls = HANDLERS.get(command["name"])
        if cls is None:
            raise ValueError(f"no handler named {command['name']!r}")
        handler = cls(command.get("config", {}))
        with self.lock:
            self.handlers[command["path"]] = handler
        return {"ok": True}

    def cmd_handlerCommand(self, command):
        with self.lock:
            handler = self.handlers.get(command["path"])
        if handler is None:
            raise ValueError(f"no handler at {command['path']!r}")
        with handler.lock:
            return handler.command(command.get("command", {}))

    def cmd_requests(self, command):
        with self.lock:
            return {"ok": True, "requests": [request.to_json() for request in self.requests]}

    def cmd_awaitRequests(self, command):
        count = int(command["count"])
        timeout = float(command["timeoutMs"]) / 1000
        with self.recorded:
            if not self.recorded.wait_for(lambda: len(self.requests) >= count, timeout):
                raise TimeoutError(f"{len(self.requests)} of {count} requests arrived within {timeout:g} s")
            return {"ok": True, "requests": [request.to_json() for request in self.requests]}

    def cmd_release(self, command):
        self.release_of(str(command["name"])).set()
        return {"ok": True}

    def cmd_clear(self, command):
        with self.lock:
            self.routes.clear()
            self.handlers.clear()
            self.requests.clear()
        return {"ok": True}


ANSWER_KEYS = {
    "status", "headers", "contentType", "body", "bodyBase64", "bodySize", "mode", "chunkSize",
    "delayBeforeHeadMs", "delayBetweenChunksMs", "dropAfterBytes", "location", "setCookie",
    "holdUntilReleased",
}


def check_answer(answer):
    """Refuses a scripted answer with a typo now rather than playing something else later."""
    if not isinstance(answer, dict):
        raise ValueError("an answer is an object")
    unknown = set(answer) - ANSWER_KEYS
    if unknown:
        raise ValueError(f"unknown answer fields: {sorted(unknown)}")
    if len({"body", "bodyBase64", "bodySize"} & set(answer)) > 1:
        raise ValueError("an answer has at most one of body, bodyBase64 and bodySize")
    if answer.get("mode", "length") not in ("length", "chunked"):
        raise ValueError("mode is length or chunked")
    if answer.get("chunkSize", 1) <= 0:
        raise ValueError("chunkSize is positive")


def body_of(answer):
    if "bodyBase64" in answer:
        return base64.b64decode(answer["bodyBase64"])
    if "bodySize" in answer:
        size = int(answer["bodySize"])
        return (FILLER * (size // len(FILLER) + 1))[:size]
    return answer.get("body", "").encode("utf-8")


# --- The HTTP side -----------------------------------------------------------------------------------


class Dropped(Exception):
    """The scripted answer closed the connection on purpose."""


class Connection(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive unless the client asks to close
    # A head and its body go out as separate writes; without this the second one waits for the
    # client's delayed acknowledgement, adding about 40 ms to every answer.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        # The handshake runs here, in the connection's own thread, so a client that stalls or
        # refuses the certificate holds up nobody else. Its time-out only ends a client that never
        # finishes: a loaded machine can take seconds over a handshake.
        self.request.settimeout(60)
        self.request.do_handshake()
        self.request.settimeout(None)

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.send_error(http.HTTPStatus.REQUEST_URI_TOO_LONG)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():  # answers malformed requests itself
                return
            request = Request(self.command, self.path, list(self.headers.items()), self.read_body())
            self.server.state.record(request)
            try:
                answer = self.server.state.answer_for(request)
            except Exception:  # a fault in a handler: the test sees a 500 and the trace
                traceback.print_exc()
                answer = {"status": 500, "contentType": "text/plain", "body": "handler failed\n"}
            self.play(request, answer)
        except Dropped:
            self.close_connection = True
        except (OSError, ssl.SSLError, ValueError):
            self.close_connection = True

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline(8)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def play(self, request, answer):
        status = int(answer.get("status", 200))
        body = body_of(answer)
        chunked = answer.get("mode", "length") == "chunked"
        sends_body = request.method != "HEAD" and status >= 200 and status not in (204, 304)

        headers = []
        if "contentType" in answer:
            headers.append(("Content-Type", answer["contentType"]))
        if "location" in answer:
            headers.append(("Location", answer["location"]))
        cookies = answer.get("setCookie", [])
        for cookie in [cookies] if isinstance(cookies, str) else cookies:
            headers.append(("Set-Cookie", cookie))
        scripted = [(name, value) for name, value in answer.get("headers", [])]
        headers += scripted
        framing_named = any(name.lower() in ("content-length", "transfer-encoding") for name, _ in scripted)
        if not framing_named and status >= 200 and status not in (204, 304):
            headers.append(("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(len(body))))
        if self.close_connection:
            headers.append(("Connection", "close"))

        if "holdUntilReleased" in answer:
            self.server.state.release_of(str(answer["holdUntilReleased"])).wait()
        delay(answer.get("delayBeforeHeadMs"))
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        self.wfile.write(head.encode("latin-1"))
        if not sends_body:
            return

        drop_after = answer.get("dropAfterBytes")
        if drop_after is not None:
            drop_after = int(drop_after)
            if drop_after <= 0:
                self.drop()
        piece_size = int(answer.get("chunkSize") or max(len(body), 1))
        sent = 0
        for start in range(0, len(body), piece_size):
            if start:
                delay(answer.get("delayBetweenChunksMs"))
            piece = body[start:start + piece_size]
            allowed = piece if drop_after is None else piece[: drop_after - sent]
            data = allowed
            if chunked:
                # A cut chunk keeps the size it announced, so the client sees a chunk end early.
                data = b"%x\r\n" % len(piece) + allowed + (b"\r\n" if allowed == piece else b"")
            self.wfile.write(data)
            sent += len(allowed)
            if drop_after is not None and sent >= drop_after:
                self.drop()
        if drop_after is not None:
            self.drop()  # the body was shorter: still no orderly end, and no last chunk
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def drop(self):
        # A TCP close without TLS close_notify: the client sees the connection end mid-answer.
        self.wfile.flush()
        self.request.shutdown(socket.SHUT_RDWR)
        raise Dropped()

    def log_message(self, format, *args):
        pass  # standard output carries the control protocol; errors show through handle_error


def delay(milliseconds):
    if milliseconds:
        time.sleep(milliseconds / 1000)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, context, state):
        self.state = state
        self.context = context
        super().__init__(("127.0.0.1", 0), Connection)

    def server_bind(self):
        # HTTPServer would look up the name of 127.0.0.1 here, which can stall without a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
        self.socket = self.context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def shutdown_request(self, request):
        try:
            request.settimeout(1)
            request.unwrap()  # an orderly TLS close_notify when the connection is still whole
        except (OSError, ValueError):
            pass
        request.close()

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (OSError, ssl.SSLError, ValueError)):
            return  # a refused certificate or a client that went away: part of what tests do
        super().handle_error(request, client_address)


# --- Main --------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", choices=["trusted", "untrusted"], default="trusted")
    options = parser.parse_args()

    tls_dir = os.environ.get("HALVO_TEST_TLS_DIR")
    if not tls_dir:
        sys.exit("stand_in_server.py: HALVO_TEST_TLS_DIR is not set (run inside test-session.sh --tls)")
    prefix = "" if options.cert == "trusted" else "untrusted-"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(tls_dir, prefix + "server.pem"), os.path.join(tls_dir, prefix + "server.key"))
    context.set_alpn_protocols(["http/1.1"])

    load_handler_modules()

    # Only the control answers may reach standard output; anything a handler prints goes to stderr.
    protocol = sys.stdout
    sys.stdout = sys.stderr

    def say(answer):
        protocol.write(json.dumps(answer) + "\n")
        protocol.flush()

    state = State()
    server = Server(context, state)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    protocol.write(f"ready {server.server_address[1]}\n")
    protocol.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            name = command["cmd"]
            if name == "quit":
                say({"ok": True})
                break
            method = getattr(state, "cmd_" + name, None)
            if method is None:
                raise ValueError(f"unknown command {name!r}")
            say(method(command))
        except Exception as error:  # the test sees every mistake in its answer
            say({"ok": False, "error": f"{type(error).__name__}: {error}"})

    # Nothing is left to finish: the listening socket and the connections still open (whose threads
    # would only delay the exit) end with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
