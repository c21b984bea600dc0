"""A mutating proxy between the library and the reference server.

For each seed, one session: a client program built on the library (with the
address and undefined-behaviour sanitizers, tests/proxy/ProxyClient.cpp)
connects to the proxy, which relays its requests to the reference server
unchanged and mutates the server's messages on the way back, as the seed
decides: bit flips, truncation, lying lengths, duplicated and dropped messages,
wrong sequence numbers and types, garbage before the first reply, one-byte
writes, stalls and chunk bombs.

A seed whose client crashes, reports a sanitizer error, exits non-zero or
hangs is a finding: its number is printed, and it belongs in the corpus
(tests/proxy/corpus.txt), which every run replays first.

    python3 tools/mutating_proxy.py --client build/fuzz-clang/proxy_client \\
        [--seeds 200] [--start 1] [--budget 45] [--corpus tests/proxy/corpus.txt]
        [--aim sql|procedure|stream|gateway|PQ,FD,...] [--sweep KINDS]

Every reply is labelled by the request it answers (the proxy reads the
client's requests on the way up): "PP", "FD", "SQ", "JS", ...; requests the
server starts itself are "server-request".

--aim mutates only replies of the kinds named (a group or two-letter kinds),
more often. --aim gateway sends the client requests of the gateway protocol
while it waits for a reply (constructors, methods, properties, packages,
shutdown, bad types, random bodies) and swallows its answers, so the server
never sees them.

--sweep KINDS runs a fixed sweep instead of seeds: for each kind, every
integer element of its replies (up to --sweep-elements of them) set to 0,
-1, 2^31-1 and -2^31, and its status set to -400, 100, 404 and 0, one
variant per session. The variants run kind by kind in turn, the statuses
alternating with the first integer's values, so a short budget touches
every kind both ways.

--budget bounds the run in seconds (new seeds stop being started after it);
--seeds 0 with a large --budget runs for as long as you like. Everything it
talks to is on the loopback interface.
"""

import argparse
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from server import listelement as le  # noqa: E402  (the server's own codec)
HEADER = 14
HIGH_BIT = 0x80000000
# How long one client session may take before it counts as a hang: its
# connect has a 2 s deadline and every later wait a 1 s time-out.
SESSION_LIMIT_SECONDS = 20.0
# Chance that a server message is mutated.
MUTATION_RATE = 0.35

MUTATIONS = ("flip", "truncate", "lie-length", "duplicate", "drop", "wrong-seq",
             "wrong-type", "one-byte", "stall", "chunk-bomb", "empty-chunks")
# Chance that a reply of an aimed kind is mutated; that gateway requests come
# before a reply the client waits for (rarely before the login's replies, so
# that most sessions get past it).
AIMED_RATE = 0.6
GATEWAY_RATE = 0.2
GATEWAY_LOGIN_RATE = 0.02

GROUPS = {
    "sql": ("PP", "PQ", "DQ", "DU", "PU", "FD", "OE"),
    "procedure": ("SP", "SU", "SQ", "SF", "MS", "MR", "MD", "FR", "DS"),
    "stream": ("SS", "JS"),
    "gateway": ("gateway",),
}
SWEEP_INTS = (0, -1, 2 ** 31 - 1, -2 ** 31)
SWEEP_STATUSES = (-400, 100, 404, 0)

# Requests of the gateway protocol the proxy sends while the client waits.
GATEWAY_TYPES = ("YQ", "YY", "YP", "YA", "YU", "YV", "YB", "Y6", "Y4", "Y0", "YG", "Y9", "ZZ")
FIRST_INJECTED_COUNT = 1 << 24  # even, far from the server's own counts


def label_of(mtype):
    """Two ASCII letters or digits as text; anything else (sysio codes,
    replies of the client to the server) as "other"."""
    a, b = mtype & 0xFF, mtype >> 8
    if all(48 <= x <= 57 or 65 <= x <= 90 for x in (a, b)):
        return chr(a) + chr(b)
    return "other"


def kinds_of(text):
    kinds = set()
    for part in (text or "").split(","):
        part = part.strip()
        if part:
            kinds.update(GROUPS.get(part, (part,)))
    return kinds


def int_elements(body):
    """(offset, end) of each top-level integer element of a list body."""
    out = []
    try:
        for e in le.iter_elements(body):
            if e.type in (le.ITEM_POSINT, le.ITEM_NEGINT):
                out.append((e.offset, e.end))
    except (ValueError, IndexError):
        pass  # not a list (a stream's raw bytes): no integers to set
    return out


def random_gateway_body(rng):
    """A plausible request body: a release list, scopes and names the
    dispatcher knows, counts and values, some of them extreme."""
    pieces = []
    texts = ("5@Demo.Item", "Utility", "%len", "%get", "%set", "%getall", "%setall",
             "getGatewayThreadCount", "dumpProxyMaps", "flushClosedVARNObjects", "castAs",
             "Demo.Item", "9@%Library.ListOfDataTypes", "7@%Library.GlobalBinaryStream", "", "Name")
    for _ in range(rng.randrange(0, 9)):
        pick = rng.random()
        if pick < 0.4:
            pieces.append(le.encode_int(rng.choice((0, 1, 2, 3, -1, 5, 2 ** 31 - 1, -2 ** 31,
                                                    rng.randrange(-1000, 1000)))))
        elif pick < 0.8:
            pieces.append(le.encode_text(rng.choice(texts)))
        elif pick < 0.9:
            pieces.append(le.NULL)
        else:
            pieces.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12))))
    return b"".join(pieces)


class ServerProcess:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "server", "--port", "0", "--exit-on-stdin-eof"],
            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return bytes(data)


class Session:
    """One proxied session: client <-> proxy <-> server, mutated as `seed` says."""

    def __init__(self, seed, server_port, aim=None, sweep=None):
        self.rng = random.Random(seed)
        self.server_port = server_port
        self.aim = aim          # kinds to mutate, or None for every reply
        self.sweep = sweep      # (kind, variant) of a fixed sweep, or None
        self.swept = False      # the sweep variant found something to set
        self.requests = {}      # count -> kind of the client's request
        self.injected = set()   # counts of requests the proxy made up
        self.next_injected = FIRST_INJECTED_COUNT
        self.lock = threading.Lock()
        self.proxy_error = None  # the proxy's own failure: the run fails too
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.applied = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(SESSION_LIMIT_SECONDS)
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        finally:
            self.listener.close()
        server = socket.create_connection(("127.0.0.1", self.server_port))
        up = threading.Thread(target=self._relay_up, args=(client, server), daemon=True)
        up.start()
        try:
            self._relay_down(server, client)
        except OSError:
            pass
        except Exception as e:  # noqa: BLE001 - a fault of the proxy itself
            self.proxy_error = "%s: %s" % (type(e).__name__, e)
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        up.join(5)

    def _relay_up(self, client, server):
        """Forwards the client's messages, noting each request's kind by its
        count; answers to requests the proxy made up go nowhere."""
        try:
            while True:
                header = recv_exact(client, HEADER)
                if header is None:
                    break
                length = struct.unpack_from("<I", header)[0]
                body = recv_exact(client, length) if length else b""
                if body is None:
                    server.sendall(header)
                    break
                count = struct.unpack_from("<i", header, 4)[0]
                with self.lock:
                    if count in self.injected:
                        continue
                    self.requests[count] = label_of(struct.unpack_from("<H", header, 12)[0])
                server.sendall(header + body)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _label(self, header):
        count = struct.unpack_from("<i", header, 4)[0]
        with self.lock:
            found = self.requests.get(count)
        if found is not None:
            return found
        return "server-request" if count % 2 == 0 else "unknown"

    def _relay_down(self, server, client):
        first = True
        while True:
            header = recv_exact(server, HEADER)
            if header is None:
                return
            length = struct.unpack_from("<I", header)[0]
            body = recv_exact(server, length) or b""
            label = self._label(header)
            if self.sweep is not None:
                client.sendall(self._swept(label, bytearray(header), bytearray(body)))
                continue
            if first and self.aim is None and self.rng.random() < 0.1:
                junk = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 40)))
                self.applied.append("garbage-first")
                client.sendall(junk)
            first = False
            if self.aim is not None:
                # A reply the client waits for may first be kept waiting by
                # requests of the gateway protocol.
                waited_for = label not in ("server-request", "unknown")
                rate = GATEWAY_LOGIN_RATE if label in ("HS", "CN") else GATEWAY_RATE
                if "gateway" in self.aim and waited_for and self.rng.random() < rate:
                    self._inject_gateway_requests(client)
                if label not in self.aim or self.rng.random() >= AIMED_RATE:
                    client.sendall(header + body)
                    continue
            elif self.rng.random() >= MUTATION_RATE:
                client.sendall(header + body)
                continue
            kind = self.rng.choice(MUTATIONS)
            self.applied.append(kind if self.aim is None else "%s:%s" % (label, kind))
            if not self._mutate(kind, bytearray(header), bytearray(body), client):
                return

    def _inject_gateway_requests(self, client):
        """One to three requests of the gateway protocol before the reply
        the client waits for; its answers are swallowed on the way up."""
        rng = self.rng
        for _ in range(rng.randrange(1, 4)):
            mtype = rng.choice(GATEWAY_TYPES)
            body = random_gateway_body(rng)
            with self.lock:
                count = self.next_injected
                self.next_injected += 2
                self.injected.add(count)
            header = struct.pack("<IiIH", len(body), count, 0, mtype.encode()[0] | mtype.encode()[1] << 8)
            self.applied.append("gateway:" + mtype)
            client.sendall(header + body)

    def _swept(self, label, header, body):
        """The message with the sweep's variant applied when it is of the
        swept kind: integer element i set to a fixed value, or the status."""
        kind, variant = self.sweep
        if label != kind:
            return bytes(header + body)
        element, which = divmod(variant, len(SWEEP_INTS))
        if element < 0:  # the status variants
            struct.pack_into("<H", header, 12, SWEEP_STATUSES[which] & 0xFFFF)
            self.swept = True
            self.applied.append("%s:status=%d" % (kind, SWEEP_STATUSES[which]))
            return bytes(header + body)
        ints = int_elements(bytes(body))
        if element >= len(ints):
            return bytes(header + body)
        start, end = ints[element]
        value = SWEEP_INTS[which]
        body[start:end] = le.encode_int(value)
        struct.pack_into("<I", header, 0, len(body))
        self.swept = True
        self.applied.append("%s:int%d=%d" % (kind, element, value))
        return bytes(header + body)

    def _mutate(self, kind, header, body, client):
        """Sends the mutated message; False when the session is to end."""
        rng = self.rng
        message = header + body
        if kind == "flip":
            for _ in range(rng.randrange(1, 4)):
                bit = rng.randrange(len(message) * 8)
                message[bit // 8] ^= 1 << (bit % 8)
            client.sendall(message)
        elif kind == "truncate":
            client.sendall(message[:rng.randrange(len(message))])
            return False
        elif kind == "lie-length":
            lie = rng.choice((0, 1, len(body) - 1, len(body) + 1, len(body) * 2 + 7,
                              0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng.randrange(1 << 32)))
            struct.pack_into("<I", message, 0, lie & 0xFFFFFFFF)
            client.sendall(message)
        elif kind == "duplicate":
            client.sendall(message + message)
        elif kind == "drop":
            pass
        elif kind == "wrong-seq":
            count = struct.unpack_from("<i", message, 4)[0]
            count += rng.choice((-2, -1, 1, 2, 4, 1 << 20))
            struct.pack_into("<i", message, 4, count)
            client.sendall(message)
        elif kind == "wrong-type":
            struct.pack_into("<H", message, 12, rng.randrange(1 << 16))
            client.sendall(message)
        elif kind == "one-byte":
            for i in range(len(message)):
                client.sendall(message[i:i + 1])
                if rng.random() < 0.05:
                    time.sleep(0.001)
        elif kind == "stall":
            time.sleep(rng.uniform(0.1, 1.5))
            client.sendall(message)
        elif kind == "chunk-bomb":
            self._send_chunked(client, header, body, 1)
        elif kind == "empty-chunks":
            empty = bytearray(header)
            struct.pack_into("<I", empty, 0, 0)
            struct.pack_into("<I", empty, 8, struct.unpack_from("<I", header, 8)[0] | HIGH_BIT)
            client.sendall(bytes(empty) * rng.randrange(1, 50000) + message)
        return True

    @staticmethod
    def _send_chunked(client, header, body, size):
        sid = struct.unpack_from("<I", header, 8)[0]
        parts = []
        pieces = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
        for i, piece in enumerate(pieces):
            h = bytearray(header)
            struct.pack_into("<I", h, 0, len(piece))
            struct.pack_into("<I", h, 8, sid | HIGH_BIT if i + 1 < len(pieces) else sid & ~HIGH_BIT)
            parts.append(bytes(h) + bytes(piece))
        client.sendall(b"".join(parts))


def run_seed(seed, client_program, server, aim=None, sweep=None):
    """(failure text or None, mutations applied, the session)."""
    session = Session(seed, server.port, aim, sweep)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    try:
        done = subprocess.run([client_program, str(session.port)], capture_output=True,
                              timeout=SESSION_LIMIT_SECONDS, env=env)
    except subprocess.TimeoutExpired:
        return "hang", session.applied, session
    session.thread.join(5)
    if session.proxy_error:
        return "proxy error " + session.proxy_error, session.applied, session
    err = done.stderr.decode("utf-8", "replace")
    if done.returncode != 0 or "Sanitizer" in err or "runtime error" in err:
        return "exit %d\n%s" % (done.returncode, err[-4000:]), session.applied, session
    return None, session.applied, session


def sweep_plan(kinds, elements):
    """(kind, variant) in the order they run: variant by variant, each
    kind in turn. Variants -4..-1 are the statuses; they alternate with the
    first integer's values, so that a short run tries both on every kind."""
    statuses = [v - len(SWEEP_STATUSES) for v in range(len(SWEEP_STATUSES))]
    first = list(range(len(SWEEP_INTS)))
    variants = [v for pair in zip(first, statuses) for v in pair]
    variants += list(range(len(SWEEP_INTS), elements * len(SWEEP_INTS)))
    for variant in variants:
        for kind in kinds:
            yield kind, variant


def run_sweep(a, server):
    started = time.monotonic()
    kinds = sorted(kinds_of(a.sweep) - {"gateway"})
    findings, runs, hit, exhausted = [], 0, 0, set()
    for kind, variant in sweep_plan(kinds, a.sweep_elements):
        if time.monotonic() - started > a.budget:
            break
        element = variant // len(SWEEP_INTS) if variant >= 0 else -1
        if (kind, element) in exhausted:
            continue
        failure, applied, session = run_seed(0, a.client, server, sweep=(kind, variant))
        runs += 1
        hit += session.swept
        if variant >= 0 and not session.swept:
            # No reply of this kind had that many integers: neither will the
            # later ones.
            exhausted.update((kind, e) for e in range(element, a.sweep_elements))
        if a.verbose:
            print("sweep %s variant %d: %s" % (kind, variant, ",".join(applied) or "-"))
        if failure:
            findings.append((kind, variant))
            print("FINDING sweep %s variant %d (%s): %s" % (kind, variant, ",".join(applied), failure))
    print("mutating proxy sweep: %d sessions over %s in %.0f s, %d set a value"
          % (runs, ",".join(kinds), time.monotonic() - started, hit))
    print("%d passed, %d failed" % (runs - len(findings), len(findings)))
    return 1 if findings else 0


def read_corpus(path):
    seeds = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    seeds.append(int(line))
    return seeds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--client", required=True, help="the proxy client program")
    p.add_argument("--seeds", type=int, default=200,
                   help="new seeds to try after the corpus (0: until the budget ends)")
    p.add_argument("--start", type=int, default=1, help="first new seed")
    p.add_argument("--budget", type=float, default=45.0,
                   help="seconds after which no new seed is started")
    p.add_argument("--corpus", default=os.path.join(ROOT, "tests", "proxy", "corpus.txt"))
    p.add_argument("--verbose", action="store_true", help="print every seed's mutations")
    p.add_argument("--aim", help="mutate only replies of these kinds (groups: %s)" % ", ".join(GROUPS))
    p.add_argument("--sweep", help="run the fixed sweep over these reply kinds instead of seeds")
    p.add_argument("--sweep-elements", type=int, default=12,
                   help="integer elements of a reply the sweep sets (default 12)")
    a = p.parse_args()
    aim = kinds_of(a.aim) if a.aim else None

    server = ServerProcess()
    if a.sweep:
        try:
            return run_sweep(a, server)
        finally:
            server.stop()
    started = time.monotonic()
    findings, runs, kinds = [], 0, {}
    try:
        seeds = read_corpus(a.corpus)
        corpus_count = len(seeds)
        seed = a.start
        while True:
            if runs < corpus_count:
                current = seeds[runs]
            else:
                if a.seeds and runs - corpus_count >= a.seeds:
                    break
                if time.monotonic() - started > a.budget:
                    break
                current = seed
                seed += 1
            failure, applied, _ = run_seed(current, a.client, server, aim)
            runs += 1
            for k in applied:
                kinds[k] = kinds.get(k, 0) + 1
            if a.verbose:
                print("seed %d: %s" % (current, ",".join(applied) or "-"))
            if failure:
                findings.append(current)
                print("FINDING seed %d (mutations %s): %s" % (current, ",".join(applied), failure))
    finally:
        server.stop()
    print("mutating proxy%s: %d sessions (%d from the corpus) in %.0f s; mutations: %s"
          % (" aimed at " + a.aim if a.aim else "", runs, min(runs, len(read_corpus(a.corpus))), time.monotonic() - started,
             ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    print("%d passed, %d failed" % (runs - len(findings), len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
