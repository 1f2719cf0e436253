"""Local servers for the HTTP helper tests: plain HTTP and TLS with a self-signed
certificate, both on 127.0.0.1, and a port that refuses connections."""

from __future__ import annotations

import datetime
import ipaddress
import json
import logging
import socket
import ssl
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from logged import LOGGER

PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


@pytest.fixture(autouse=True)
def no_proxy_from_environment(monkeypatch):
    """requests honours proxy variables; the local servers must be reached directly."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


@pytest.fixture
def logs(caplog):
    """caplog, recording the helpers' records down to DEBUG."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


class Handler(BaseHTTPRequestHandler):
    """Routes:

    /status/<n>   answers status n ("status <n>" as body where a body is allowed)
    /bytes        200 with a body that is not valid UTF-8
    /repeated     200 with one header name sent three times in different cases
    /echo         200 with the request as JSON: method, path, headers, body
    /slow         answers only when the test releases it (or after 5 s)
    /hang         like /slow, and tells the test that the request arrived
    """

    protocol_version = "HTTP/1.1"
    server: "Server"

    def log_message(self, format, *args):  # keep test output clean
        pass

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status >= 200 and status not in (204, 304):
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body and self.command != "HEAD" and status >= 200 and status not in (204, 304):
            self.wfile.write(body)

    def _route(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.partition("?")[0]
        if path.startswith("/status/"):
            status = int(path.rsplit("/", 1)[1])
            self._answer(status, f"status {status}".encode())
        elif path == "/bytes":
            self._answer(200, b"caf\xc3\xa9 \xff\xfe end")
        elif path == "/repeated":
            self._answer(200, b"ok", [("X-Dup", "a"), ("x-dup", "b"), ("X-DUP", "c")])
        elif path == "/echo":
            echo = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
            }
            self._answer(200, json.dumps(echo).encode())
        elif path in ("/slow", "/hang"):
            if path == "/hang":
                self.server.arrived.set()
            self.server.release.wait(5)
            self._answer(200, b"late")
        else:
            self._answer(404, b"no such route")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _route


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, tls_context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.arrived = threading.Event()
        self.release = threading.Event()
        if tls_context is not None:
            self.socket = tls_context.wrap_socket(self.socket, server_side=True)

    def handle_error(self, request, client_address):  # clients that hang up are expected
        pass


@dataclass
class Running:
    server: Server
    scheme: str
    thread: threading.Thread = field(repr=False)

    def url(self, path: str) -> str:
        return f"{self.scheme}://127.0.0.1:{self.server.server_address[1]}{path}"


def _serve(tls_context=None):
    server = Server(tls_context)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    running = Running(server, "https" if tls_context else "http", thread)
    yield running
    server.release.set()
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="session")
def http_server():
    yield from _serve()


@pytest.fixture
def hang_server():
    """A server of its own, so that tests waiting on /hang do not share its events."""
    yield from _serve()


def _self_signed(tmp_path_factory):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .sign(key, hashes.SHA256())
    )
    folder = tmp_path_factory.mktemp("tls")
    cert_file, key_file = folder / "cert.pem", folder / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return cert_file, key_file


@pytest.fixture(scope="session")
def tls_server(tmp_path_factory):
    cert_file, key_file = _self_signed(tmp_path_factory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    yield from _serve(context)


@pytest.fixture
def refused_url():
    """A URL on a port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/"
