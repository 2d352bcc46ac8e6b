"""Shared fixtures for the end-to-end tests.

Every test drives the real tarnwick binary (TARNWICK_BIN) in a fresh
temporary working directory, sends real UDP datagrams on loopback and points
the program at a real HTTP server on loopback that stands in for Cloudlog.
TARNWICK_RUNNER, when set, is a command placed before the binary (an
emulator such as wine). TARNWICK_TEST_CA_TRUSTED=1 says that the program's
system trusts fixtures/localhost.crt (the Windows leg imports it into Wine's
root store).
"""
import datetime
import json
import os
import re
import shlex
import signal
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

DEFAULT_CIPHER_KEY = "7c41d05b93e2a8f6b0c57d19e4a3f82c6d0b95e17a4c3f8d2b6e09a51c6b4d38"
FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
TIME_RE = r"\d\d:\d\d:\d\d"

# Wine runs the Windows build. It keeps no access lists on files (the mode
# bits it shows are its own), and it ends a program on SIGTERM without telling
# it, while SIGINT reaches the program as Ctrl+C.
UNDER_WINE = "wine" in os.path.basename(shlex.split(os.environ.get("TARNWICK_RUNNER", "")
                                                    or "none")[0])
# Asks the program to stop in order: SIGTERM, as a service manager sends it,
# or Ctrl+C on Windows.
STOP_SIGNAL = signal.SIGINT if UNDER_WINE else signal.SIGTERM
TEST_CA_TRUSTED = os.environ.get("TARNWICK_TEST_CA_TRUSTED") == "1"
# Every deadline in these tests is at least three times what a quiet machine
# needs, times this factor: CMake raises it for the builds that run slower
# (the sanitizers, Wine, qemu), so that a loaded machine fails no test.
TIME_FACTOR = float(os.environ.get("TARNWICK_TIME_FACTOR", "1"))


def within(seconds):
    """A deadline of seconds on a quiet machine's plain build, scaled for this build."""
    return seconds * TIME_FACTOR


DROP = object()  # CloudlogServer.answer: half an answer, then the connection closes
CREATED = '{"status":"created","type":"adif","string":"","imported_count":1,"messages":[]}'


# --- the sealed API key, done independently of the program -----------------

def seal(plain: str, key_hex: str = DEFAULT_CIPHER_KEY) -> str:
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(key_hex)).encrypt(nonce, plain.encode(), None)).hex()


def open_sealed(text: str, key_hex: str = DEFAULT_CIPHER_KEY) -> str:
    raw = bytes.fromhex(text)
    return AESGCM(bytes.fromhex(key_hex)).decrypt(raw[:12], raw[12:], None).decode()


def write_config(workdir, url="", key="", profile="", wsjtx=0, varac=0, js8call=0,
                 cipher_key=DEFAULT_CIPHER_KEY):
    """Writes tarnwick.ini the way the program does, the key sealed."""
    sealed = seal(key, cipher_key)
    text = (f"Cloudlog_api_key ={sealed}\nCloudlog_url ={url}\n"
            f"Station_profile_id ={profile}\nWSJTX_port ={wsjtx}\n"
            f"VARAC_port ={varac}\nJS8CALL_port ={js8call}\n")
    (workdir / "tarnwick.ini").write_text(text)
    return text


def read_config(workdir):
    """The file's lines as a dict of prefix -> value."""
    values = {}
    for line in (workdir / "tarnwick.ini").read_text().splitlines():
        key, _, value = line.partition(" =")
        values[key] = value
    return values


# --- the program ------------------------------------------------------------

class Tarnwick:
    """The running binary: stdin to write to, stdout and stderr collected."""

    def __init__(self, args, cwd, env=None, preexec_fn=None):
        runner = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))
        full_env = dict(os.environ)
        full_env.pop("TARNWICK_CIPHER_KEY", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            runner + [os.environ["TARNWICK_BIN"], *args], cwd=cwd, env=full_env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=preexec_fn)
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            with self._cond:
                sink.extend(chunk)
                self._cond.notify_all()

    @property
    def out(self) -> str:
        with self._cond:
            return self._out.decode("utf-8", "replace")

    @property
    def out_bytes(self) -> bytes:
        with self._cond:
            return bytes(self._out)

    @property
    def err(self) -> str:
        with self._cond:
            return self._err.decode("utf-8", "replace")

    def send(self, *lines):
        for line in lines:
            self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_for(self, pattern, timeout=10.0, count=1):
        """Waits until stdout matches the regular expression count times."""
        regex = re.compile(pattern)
        timeout = within(timeout)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                text = self._out.decode("utf-8", "replace")
                if len(regex.findall(text)) >= count:
                    return text
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no {count}x {pattern!r} within {timeout}s; stdout:\n{text}\n"
                        f"stderr:\n{self._err.decode('utf-8', 'replace')}")
                self._cond.wait(left)

    def wait(self, timeout=15.0) -> int:
        code = self.proc.wait(within(timeout))
        for reader in self._readers:
            reader.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


@pytest.fixture
def start(workdir):
    """start(*args, env=None, cwd=None, preexec_fn=None) runs the binary in
    workdir; all are ended afterwards."""
    started = []

    def _start(*args, env=None, cwd=None, preexec_fn=None):
        program = Tarnwick(list(args), cwd or workdir, env, preexec_fn)
        started.append(program)
        return program

    yield _start
    for program in started:
        program.kill()


@pytest.fixture
def run_log(start, workdir):
    """run_log(url, *args, key="k", profile="1", env=None, preexec_fn=None,
    **ports) writes the settings with the given client ports (one WSJTX
    listener on a free port when none is given), starts the program with args
    (`run log` when none are given) and waits for each listener's begin line.
    Returns the program and the ports by setting name."""

    def _run_log(url, *args, key="k", profile="1", env=None, preexec_fn=None, **ports):
        if not ports:
            ports = {"wsjtx": free_udp_port()}
        write_config(workdir, url=url, key=key, profile=profile, **ports)
        program = start(*(args or ("run", "log")), env=env, preexec_fn=preexec_fn)
        for port in ports.values():
            program.wait_for(r"\*\*\*\*\* Begin listener on port: " + str(port) + "\n")
        return program, ports

    return _run_log


# --- records, the unsent file and free ports ----------------------------------

UNSENT = "Tarnwick-unsent.adi"


def record(call, comment=None):
    """A small ADIF record as the program encodes it."""
    if comment is None:
        return f"<call:{len(call)}>{call} <mode:3>FT8 <eor>"
    return f"<call:{len(call)}>{call} <comment:{len(comment)}>{comment} <eor>"


def journal_is_live(path):
    """Whether a running tarnwick holds the journal's lock (flock natively,
    a POSIX record lock under Wine): its QSOs are still in flight."""
    try:
        import fcntl
    except ImportError:
        return False
    lock = path.with_name(path.name + ".lock")
    if not lock.exists():
        return False
    with open(lock, "a") as held:
        for take, give in ((lambda: fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB),
                            lambda: fcntl.flock(held, fcntl.LOCK_UN)),
                           (lambda: fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB),
                            lambda: fcntl.lockf(held, fcntl.LOCK_UN))):
            try:
                take()
            except OSError:
                return True
            give()
    return False


def unsent_records(workdir):
    """The records kept for a later upload, in order: the unsent file's, then
    those in the journals of tarnwicks that ended (a stop leaves its QSOs
    there); [] when there are none. Only regular files: a test may put a
    FIFO or a link in a journal's place."""
    journals = [path for path in sorted(workdir.glob("Tarnwick-unsent-journal-*.adi"))
                if path.is_file() and not path.is_symlink() and not journal_is_live(path)]
    paths = [workdir / UNSENT] + journals
    return [line for path in paths if path.is_file() and not path.is_symlink()
            for line in path.read_text().splitlines() if line.endswith("<eor>")]


def uploaded(server):
    """The ADIF records a CloudlogServer received, in order."""
    return [request.json["string"] for request in server.requests]


def free_tcp_port():
    """A loopback TCP port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- UDP --------------------------------------------------------------------

def free_udp_port() -> int:
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def send_udp(port, data, host="127.0.0.1"):
    if isinstance(data, str):
        data = data.encode("latin-1")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.sendto(data, (host, port))


# --- a Cloudlog stand-in ----------------------------------------------------

class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.received_at = time.monotonic()

    @property
    def json(self):
        return json.loads(self.body)


class CloudlogServer:
    """A loopback HTTP server that records every request.

    By default it answers 201 with a created body. Set `answer` to a
    function(request) returning (status, body); None to hold the connection
    open without answering; or DROP to send half an answer and close the
    connection. `delay` sleeps before each answer.
    """

    def __init__(self, tls_context=None, host="127.0.0.1", port=0):
        self.requests = []
        self.answer = lambda request: (201, CREATED)
        # GET requests (the station list) are kept apart from the uploads.
        # get_answer is a function(request) returning (status, body) or
        # (status, body, content type), or None to hold the connection open;
        # unset, a GET is answered 501 as by a server that knows only POST.
        self.gets = []
        self.get_answer = None
        self.delay = 0.0
        self._cond = threading.Condition()
        self._release = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

            def do_GET(self):
                request = Request("GET", self.path, dict(self.headers), b"")
                with server._cond:
                    server.gets.append(request)
                    server._cond.notify_all()
                if server.get_answer is None:
                    self.send_error(501)
                    return
                answer = server.get_answer(request)
                if answer is None:
                    server._release.wait(120)
                    self.close_connection = True
                    return
                status, text, content_type = (*answer, "application/json")[:3]
                payload = text.encode() if isinstance(text, str) else text
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                request = Request("POST", self.path, dict(self.headers), body)
                with server._cond:
                    server.requests.append(request)
                    server._cond.notify_all()
                if server.delay:
                    time.sleep(server.delay)
                answer = server.answer(request)
                if answer is None:
                    server._release.wait(120)
                    self.close_connection = True
                    return
                if answer is DROP:
                    self.wfile.write(b"HTTP/1.1 201 Created\r\nContent-Length: 200\r\n\r\n{\"st")
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                status, text = answer
                payload = text.encode() if isinstance(text, str) else text
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

        self.httpd = Server((host, port), Handler)
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        scheme = "https" if tls_context else "http"
        shown = f"[{host}]" if ":" in host else host
        self.url = f"{scheme}://{shown}:{self.port}/"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def wait_for_requests(self, count, timeout=10.0):
        timeout = within(timeout)
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{len(self.requests)} requests, expected {count} within {timeout}s")
                self._cond.wait(left)
            return list(self.requests)

    def wait_for_gets(self, count, timeout=10.0):
        timeout = within(timeout)
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.gets) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{len(self.gets)} GET requests, expected {count} within {timeout}s")
                self._cond.wait(left)
            return list(self.gets)

    def close(self):
        self._release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def cloudlog():
    server = CloudlogServer()
    yield server
    server.close()


def tls_context(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


@pytest.fixture
def untrusted_tls_cloudlog(tmp_path_factory):
    """An https server with a self-signed certificate for localhost, made
    afresh so that no system can have been told to trust it."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        .sign(key, hashes.SHA256()))
    directory = tmp_path_factory.mktemp("untrusted")
    (directory / "cert.pem").write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    (directory / "key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    server = CloudlogServer(tls_context=tls_context(directory / "cert.pem", directory / "key.pem"))
    yield server
    server.close()


@pytest.fixture
def tls_cloudlog():
    """An https server with the self-signed certificate for localhost in
    fixtures/ (trusted where TEST_CA_TRUSTED)."""
    server = CloudlogServer(tls_context=tls_context(os.path.join(FIXTURES, "localhost.crt"),
                                                   os.path.join(FIXTURES, "localhost.key")))
    yield server
    server.close()
