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
HEADER = 14
HIGH_BIT = 0x80000000
# How long one client session may take before it counts as a hang: its
# connect has a 2 s deadline and every later wait a 1 s time-out.
SESSION_LIMIT_SECONDS = 20.0
# Chance that a server message is mutated.
MUTATION_RATE = 0.35

MUTATIONS = ("flip", "truncate", "lie-length", "duplicate", "drop", "wrong-seq",
             "wrong-type", "one-byte", "stall", "chunk-bomb", "empty-chunks")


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

    def __init__(self, seed, server_port):
        self.rng = random.Random(seed)
        self.server_port = server_port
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
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        up.join(5)

    @staticmethod
    def _relay_up(client, server):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _relay_down(self, server, client):
        first = True
        while True:
            header = recv_exact(server, HEADER)
            if header is None:
                return
            length = struct.unpack_from("<I", header)[0]
            body = recv_exact(server, length) or b""
            if first and self.rng.random() < 0.1:
                junk = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 40)))
                self.applied.append("garbage-first")
                client.sendall(junk)
            first = False
            if self.rng.random() >= MUTATION_RATE:
                client.sendall(header + body)
                continue
            kind = self.rng.choice(MUTATIONS)
            self.applied.append(kind)
            if not self._mutate(kind, bytearray(header), bytearray(body), client):
                return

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


def run_seed(seed, client_program, server):
    session = Session(seed, server.port)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    try:
        done = subprocess.run([client_program, str(session.port)], capture_output=True,
                              timeout=SESSION_LIMIT_SECONDS, env=env)
    except subprocess.TimeoutExpired:
        return "hang", session.applied
    session.thread.join(5)
    err = done.stderr.decode("utf-8", "replace")
    if done.returncode != 0 or "Sanitizer" in err or "runtime error" in err:
        return "exit %d\n%s" % (done.returncode, err[-4000:]), session.applied
    return None, session.applied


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
    a = p.parse_args()

    server = ServerProcess()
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
            failure, applied = run_seed(current, a.client, server)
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
    print("mutating proxy: %d sessions (%d from the corpus) in %.0f s; mutations: %s"
          % (runs, min(runs, len(read_corpus(a.corpus))), time.monotonic() - started,
             ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    print("%d passed, %d failed" % (runs - len(findings), len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
