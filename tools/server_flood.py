"""Floods a reference server with what a hostile client may send, and reports
what it cost the server: its peak resident memory and how many sessions it
still holds.  Bounded in count and time; loopback only.

    python3 tools/server_flood.py even-count [--count 100] [--size 4194304]
    python3 tools/server_flood.py idle [--count 300]

Extra arguments after -- go to the server (e.g. -- --session-memory 1048576);
--root DIR runs the server/ of another checkout.
"""

import argparse
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from server import message as msg  # noqa: E402
from server.tests.client import Client  # noqa: E402


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_server(extra, root):
    proc = subprocess.Popen([sys.executable, "-m", "server", "--port", "0"] + extra,
                            stdout=subprocess.PIPE, cwd=root)
    port = int(proc.stdout.readline())
    return proc, port


def even_count(port, count, size):
    c = Client(port)
    c.connect()
    body = b"\x00" * size
    sent = 0
    try:
        for i in range(count):
            c.sock.sendall(msg.build_message(msg.YQ, 2 * (i + 1), body))
            sent += 1
    except OSError:
        pass
    time.sleep(0.5)
    return "%d of %d answers of %d bytes sent before the server closed" % (sent, count, size)


def idle(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        socks.append(s)
    time.sleep(0.5)
    return socks


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=("even-count", "idle"))
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--size", type=int, default=4 << 20)
    p.add_argument("--root", default=ROOT,
                   help="directory holding the server/ to run (e.g. an older "
                        "checkout, for a figure before a change)")
    p.add_argument("server_args", nargs="*")
    a = p.parse_args()
    proc, port = start_server(a.server_args, a.root)
    try:
        before = memory_kb(proc.pid, "VmRSS")
        if a.kind == "even-count":
            what = even_count(port, a.count, a.size)
        else:
            socks = idle(port, a.count)
            what = "%d idle connections open; server threads: %s" % (
                len(socks), memory_kb(proc.pid, "Threads"))
        print("%s; server memory %d MB at start, peak %d MB" % (
            what, before // 1024, memory_kb(proc.pid, "VmHWM") // 1024))
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
