"""What the forwarding benchmarks share: the program in a scratch directory,
its configuration, a fast loopback stand-in for Cloudlog, and the records.

Everything stays on loopback. Every wait has a deadline, so a benchmark ends
by itself even when the program misbehaves.
"""
import json
import math
import os
import pathlib
import re
import select
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from conftest import write_config  # noqa: E402

CLIENTS = ("WSJTX", "VARAC", "JS8CALL")
BEGIN_LINE = b"***** Begin listener on port:"
PROMPT = b"Enter command (S,R or Q):"
UNSENT_FILE = "Tarnwick-unsent.adi"
CREATED = b'{"status":"created","type":"adif","string":"","imported_count":1,"messages":[]}'
SEQ_RE = re.compile(rb"SEQ(\d{6})")


# --- the records --------------------------------------------------------------

def record(seq: int) -> bytes:
    """A WSJT-X-sized ADIF record whose comment carries its sequence number."""
    comment = f"FT8 SEQ{seq:06d}"
    return (
        "<call:5>ZZ0ZZ <gridsquare:4>EM54 <mode:3>FT8 <rst_sent:3>-10 <rst_rcvd:3>-12 "
        "<qso_date:8>20250417 <time_on:6>043403 <qso_date_off:8>20250417 <time_off:6>043459 "
        "<band:3>20m <freq:9>14.075307 <station_callsign:5>QQ0QQ <my_gridsquare:6>CN85SL "
        f"<tx_pwr:2>50 <comment:{len(comment)}>{comment} <operator:5>QQ0QQ <eor>"
    ).encode()


def sequence_of(body: bytes) -> int:
    found = SEQ_RE.search(body)
    return int(found.group(1)) if found else -1


# --- statistics ---------------------------------------------------------------

def percentile(values, fraction):
    """Nearest-rank percentile of values (fraction in 0..1)."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = math.ceil(fraction * len(ordered) - 1e-9)
    return ordered[min(max(rank, 1), len(ordered)) - 1]


def median(values):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def load_average() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def write_result(path, name, figures, notes=None):
    """figures: list of dicts with label, value, unit, target (text), met (bool or None)."""
    if not path:
        return
    with open(path, "w") as f:
        json.dump({"name": name, "figures": figures, "notes": notes or [],
                   "load": load_average()}, f, indent=1)


# --- ports and configuration --------------------------------------------------

def free_udp_ports(count):
    """count distinct free UDP ports (held together while chosen)."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


# --- the program ----------------------------------------------------------------

class Program:
    """tarnwick in a scratch working directory with three listeners.

    Standard output goes to a file there (a console would do no better);
    standard input is a pipe, so a line written to it ends the unattended
    wait or is a command in interactive mode.
    """

    def __init__(self, binary, url, args=("run", "log"), clients=CLIENTS, extra_env=None):
        binary = os.path.abspath(binary)
        self.workdir = tempfile.mkdtemp(prefix="tarnwick-bench-")
        port_list = free_udp_ports(len(clients))
        self.ports = dict(zip(clients, port_list))
        # tarnwick.ini as the end-to-end tests write it, the key sealed.
        write_config(pathlib.Path(self.workdir), url=url, key="bench-api-key", profile="1",
                     **{client.lower(): port for client, port in self.ports.items()})
        self.stdout_path = os.path.join(self.workdir, "stdout.txt")
        env = dict(os.environ)
        env.pop("TARNWICK_CIPHER_KEY", None)
        env.update(extra_env or {})
        try:
            with open(self.stdout_path, "wb") as out, \
                    open(os.path.join(self.workdir, "stderr.txt"), "wb") as err:
                self.proc = subprocess.Popen([binary, *args], cwd=self.workdir, env=env,
                                             stdin=subprocess.PIPE, stdout=out, stderr=err)
        except OSError:
            shutil.rmtree(self.workdir, ignore_errors=True)
            raise
        self.pidfd = os.pidfd_open(self.proc.pid)

    def output(self) -> bytes:
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def wait_for_output(self, needle: bytes, count=1, timeout=15.0):
        deadline = time.monotonic() + timeout
        while self.output().count(needle) < count:
            if self.proc.poll() is not None:
                raise RuntimeError(f"tarnwick ended early:\n{self.output().decode(errors='replace')}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {count}x {needle!r} within {timeout}s:\n"
                                   f"{self.output().decode(errors='replace')}")
            time.sleep(0.01)

    def wait_listening(self, timeout=15.0):
        self.wait_for_output(BEGIN_LINE, len(self.ports), timeout)

    def write_line(self, line: bytes):
        os.write(self.proc.stdin.fileno(), line + b"\n")

    def wait_exit(self, timeout) -> bool:
        """True when the process ended within timeout (seconds)."""
        ready = select.select([self.pidfd], [], [], timeout)[0]
        if not ready:
            return False
        self.proc.wait()
        return True

    def stop(self, timeout=20.0):
        """Ends the program the way a user does, or kills it when that fails."""
        if self.proc.poll() is None:
            try:
                # Enter ends the unattended wait; the end of input acts as Q.
                self.write_line(b"")
                self.proc.stdin.close()
            except OSError:
                pass
            if not self.wait_exit(timeout):
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        os.close(self.pidfd)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def unsent_records(self) -> int:
        path = os.path.join(self.workdir, UNSENT_FILE)
        if not os.path.exists(path):
            return 0
        with open(path, "rb") as f:
            return f.read().lower().count(b"<eor>")

    def tasks(self):
        try:
            return os.listdir(f"/proc/{self.proc.pid}/task")
        except FileNotFoundError:
            return []

    def cpu_ticks(self) -> int:
        """utime + stime of the whole process, in clock ticks."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def cpu_ns(self) -> int:
        """Time on a processor summed over the process's threads, in ns."""
        total = 0
        for tid in self.tasks():
            try:
                with open(f"/proc/{self.proc.pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def context_switches(self) -> int:
        """Voluntary context switches summed over the threads: one per wake-up."""
        total = 0
        for tid in self.tasks():
            try:
                with open(f"/proc/{self.proc.pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def thread_times(self):
        """{thread id: (ns on a processor, voluntary context switches)}."""
        out = {}
        for tid in self.tasks():
            try:
                with open(f"/proc/{self.proc.pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{self.proc.pid}/task/{tid}/status") as f:
                    switches = next(int(line.split()[1]) for line in f
                                    if line.startswith("voluntary_ctxt_switches:"))
                out[tid] = (ns, switches)
            except (FileNotFoundError, ProcessLookupError, StopIteration):
                pass
        return out

    def smaps_kib(self, field) -> int:
        """A line of /proc/<pid>/smaps_rollup, such as Anonymous or Private_Dirty:
        the program's own memory, without the shared library pages VmHWM counts."""
        with open(f"/proc/{self.proc.pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def status_kib(self, field) -> int:
        """A "kB" line of /proc/<pid>/status, such as VmHWM or VmRSS."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)


def udp_receive_errors() -> int:
    """The kernel's count of UDP datagrams dropped for a full receive queue."""
    total = 0
    for path, prefix in (("/proc/net/snmp", "Udp:"), ("/proc/net/snmp6", "Udp6RcvbufErrors")):
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            continue
        if prefix == "Udp:":
            rows = [line.split() for line in lines if line.startswith("Udp:")]
            if len(rows) >= 2 and "RcvbufErrors" in rows[0]:
                total += int(rows[1][rows[0].index("RcvbufErrors")])
        else:
            for line in lines:
                if line.startswith(prefix):
                    total += int(line.split()[1])
    return total


class MemorySampler:
    """Samples the program's own memory (Anonymous and Private_Dirty from
    smaps_rollup) on a thread of its own every interval seconds, keeping the
    highest of each, until stop()."""

    def __init__(self, program, interval=0.005):
        self.program = program
        self.interval = interval
        self.peak = {"Anonymous": 0, "Private_Dirty": 0}
        self.samples = 0
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        path = f"/proc/{self.program.proc.pid}/smaps_rollup"
        while self._running:
            try:
                with open(path) as f:
                    for line in f:
                        name = line.split(":", 1)[0]
                        if name in self.peak:
                            self.peak[name] = max(self.peak[name], int(line.split()[1]))
                self.samples += 1
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(self.interval)

    def stop(self):
        self._running = False
        self._thread.join()
        return self.peak


# --- the native tools ---------------------------------------------------------------

def tools_dir(binary):
    """Where the native bench tools of a build are: BUILD/bench next to BUILD/tarnwick."""
    return os.path.join(os.path.dirname(os.path.abspath(binary)), "bench")


def tool(tools, name):
    path = os.path.join(tools, name)
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} is missing: configure the build with -DTARNWICK_BENCH=ON")
    return path


def wait_for_arrivals(arrived, arrivals, count, timeout):
    """Waits on the condition arrived until arrivals holds count items or
    timeout seconds have passed; returns how many it holds."""
    deadline = time.monotonic() + timeout
    with arrived:
        while len(arrivals) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            arrived.wait(left)
        return len(arrivals)


class NativeCloudlog:
    """bench/http_sink.cc: an epoll HTTP/1.1 server on 127.0.0.1 that answers
    every request with a fixed 201. It reports each request as "NS SEQ", the
    CLOCK_MONOTONIC time its last byte was read (the clock of
    time.perf_counter_ns) and the record's sequence number. The same
    interface as LoopbackCloudlog's for what the benchmarks use."""

    def __init__(self, tools, delay=0.0, close_each=False):
        args = [tool(tools, "http_sink")]
        if close_each:
            args.append("--close")
        if delay:
            args += ["--delay-ms", str(round(delay * 1000))]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != b"port":
            raise RuntimeError("http_sink did not start")
        self.port = int(line[1])
        self.url = f"http://127.0.0.1:{self.port}/"
        self.arrivals = []  # (at_ns, seq)
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            at_ns, seq = line.split()
            if int(seq) < 0:
                continue  # no record: the station-list request made at the start
            with self._lock:
                self.arrivals.append((int(at_ns), int(seq)))
                self._arrived.notify_all()

    def count(self):
        with self._lock:
            return len(self.arrivals)

    def wait_for(self, count, timeout):
        return wait_for_arrivals(self._arrived, self.arrivals, count, timeout)

    def sequences(self):
        with self._lock:
            return [seq for _, seq in self.arrivals]

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._thread.join(5)


# --- a loopback Cloudlog ----------------------------------------------------------

class Arrival:
    __slots__ = ("at_ns", "body", "connection")

    def __init__(self, at_ns, body, connection):
        self.at_ns = at_ns
        self.body = body
        self.connection = connection


class LoopbackCloudlog:
    """An HTTP/1.1 server on 127.0.0.1 that answers every POST with 201.

    One thread, no framework: a selector over the listening socket and the
    open connections, TCP_NODELAY on each (otherwise Nagle's algorithm meets
    the client's delayed acknowledgement and a kept-alive client waits ~40 ms
    per request). A request's arrival time is taken the moment its last byte
    has been read. delay: seconds to wait before each answer. close_each:
    answer with "Connection: close" and close, so the client opens a new
    connection for every upload.

    Drive it from the measuring thread with pump() (nothing else competes for
    the interpreter then), or run it on a thread of its own with start().
    """

    def __init__(self, delay=0.0, close_each=False):
        self.delay = delay
        self.close_each = close_each
        self.arrivals = []
        self.connections = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.setblocking(False)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/"
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._buffers = {}
        self._thread = None
        self._running = False
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
        if close_each:
            head += "Connection: close\r\n"
        head += f"Content-Length: {len(CREATED)}\r\n\r\n"
        self._answer = head.encode() + CREATED

    def pump(self, timeout):
        """Handles whatever is ready within timeout seconds."""
        for key, _ in self._selector.select(timeout):
            sock = key.fileobj
            if sock is self._listener:
                self._accept()
            else:
                self._read(sock)

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except BlockingIOError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.setblocking(True)
            self.connections += 1
            self._buffers[conn] = bytearray()
            self._selector.register(conn, selectors.EVENT_READ)

    def _drop(self, conn):
        self._selector.unregister(conn)
        del self._buffers[conn]
        conn.close()

    def _read(self, conn):
        try:
            data = conn.recv(262144)
        except ConnectionError:
            data = b""
        if not data:
            self._drop(conn)
            return
        buffer = self._buffers[conn]
        buffer += data
        while True:
            end = buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in bytes(buffer[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(buffer) < end + 4 + length:
                return
            at_ns = time.perf_counter_ns()
            body = bytes(buffer[end + 4:end + 4 + length])
            del buffer[:end + 4 + length]
            if body:  # a request without one is the station-list request made at the start
                with self._lock:
                    self.arrivals.append(Arrival(at_ns, body, self.connections))
                    self._arrived.notify_all()
            if self.delay:
                time.sleep(self.delay)
            try:
                conn.sendall(self._answer)
            except OSError:
                self._drop(conn)
                return
            if self.close_each:
                self._drop(conn)
                return

    def count(self):
        with self._lock:
            return len(self.arrivals)

    def start(self):
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while self._running:
            self.pump(0.1)

    def wait_for(self, count, timeout):
        """Waits (on a served thread) until count requests arrived; returns the count."""
        return wait_for_arrivals(self._arrived, self.arrivals, count, timeout)

    def close(self):
        if self._thread is not None:
            self._running = False
            self._thread.join(5)
        for conn in list(self._buffers):
            self._drop(conn)
        self._selector.close()
        self._listener.close()
