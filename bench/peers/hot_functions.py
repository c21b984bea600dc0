#!/usr/bin/env python3
"""Writes src/pantucore.order: the library's functions that the peer
workloads run for every round trip, row or parameter set, hottest first.

The library links its functions in that order (gold's section ordering, see
CMakeLists.txt), so that the code a round trip runs sits on a few pages
instead of being spread over the whole library. A client that waits for its
server sleeps, and what it runs next has often left the caches and the TLB by
then: the fewer pages and lines that code spans, the less the wake-up costs.

Run by hand from the source tree after a Release build, when the hot paths
have changed (a name the library no longer has is ignored at link time):

    python3 bench/peers/hot_functions.py [--build build-release]

It needs valgrind. It builds our C client, fills a small reference server
database, and runs each workload under callgrind (symbol names not
demangled, as the linker sees them): the C one-row SELECT, the Python one,
the C and Python inserts, then the C and Python fetches.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

import run_peers

ORDER_FILE = os.path.join(run_peers.ROOT, "src", "pantucore.order")
FETCH_ROWS = 20000


def callgrind(command, out, env=None):
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out] + command,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def in_library(path):
    return path is not None and os.path.basename(path).startswith("libpantucore.so")


def profile(path):
    """Each function of the library in a callgrind file: its own cost
    (instructions executed in it, not in what it calls) and its callers with
    how often each called it (None: code outside the library)."""
    costs = collections.defaultdict(int)
    callers = collections.defaultdict(lambda: collections.defaultdict(int))
    objects, functions = {}, {}
    current_object = current_function = callee = callee_object = None
    after_call = False
    name_line = re.compile(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?")
    with open(path) as f:
        for line in f:
            named = name_line.match(line.strip())
            if named:
                kind, index, name = named.groups()
                table = objects if kind.endswith("ob") else functions
                if name:
                    table[index] = name
                if kind == "ob":
                    current_object = callee_object = objects[index]
                elif kind == "cob":
                    callee_object = objects[index]
                elif kind == "fn":
                    current_function = functions[index]
                    callee_object = current_object
                else:
                    callee = functions[index]
                continue
            if line.startswith("calls="):
                if in_library(callee_object):
                    callers[callee][current_function if in_library(current_object) else None] += int(line.split("=")[1].split()[0])
                callee_object = current_object
                after_call = True  # the next cost line is the call's, not this function's
                continue
            if not line[:1] or line[0] not in "0123456789+-*":
                continue
            if after_call:
                after_call = False
                continue
            if in_library(current_object):
                costs[current_function] += int(line.split()[-1])
    return costs, callers


def hot_functions(costs, callers, units):
    """The functions called at least every other unit of work, and those
    that loop over the units (their own cost at least one instruction a
    unit); hottest first. A static initialiser runs once, however long: it is
    left out, and so is what only initialisers call."""
    initialising = {f for f in costs if f.startswith("_GLOBAL__sub_I_") or "__static_initialization" in f}
    grew = True
    while grew:
        grew = False
        for f in costs:
            if f not in initialising and callers[f] and all(c in initialising for c in callers[f]):
                initialising.add(f)
                grew = True
    hot = [f for f, cost in costs.items() if f not in initialising and
           (sum(callers[f].values()) >= units // 2 or cost >= units)]
    return sorted(hot, key=lambda f: -costs[f])


def section_names(function):
    """The sections a function's code is in with -ffunction-sections. A
    complete-object constructor or destructor (C1, D1) is an alias of the
    base-object one (C2, D2), whose section holds both."""
    names = [".text." + function]
    base = re.sub(r"(?<=[0-9A-Za-z_])([CD])1(?=E)", r"\g<1>2", function)
    if base != function:
        names.append(".text." + base)
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-release", help="the CMake build directory (Release)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="pantu-order-")
    ours = run_peers.build_ours(build, work)
    db_path = os.path.join(work, "reference.db")
    run_peers.fill_reference_db(db_path, FETCH_ROWS)
    server = run_peers.ReferenceServer(db_path)
    python = [sys.executable, os.path.join(run_peers.HERE, "py_client.py"), "pantu", "127.0.0.1",
              str(server.port)]
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    # (workload, command, how many times it does its unit of work)
    plan = [
        ("C select", [ours, "127.0.0.1", str(server.port), "select"], 10 ** 4),
        ("Python select", python + ["select"], 10 ** 4),
        ("C insert", [ours, "127.0.0.1", str(server.port), "insert"], 10 ** 5),
        ("Python insert", python + ["insert"], 10 ** 5),
        ("C fetch", [ours, "127.0.0.1", str(server.port), "fetch"], FETCH_ROWS),
        ("Python fetch", python + ["fetch"], FETCH_ROWS),
    ]
    order = []
    try:
        for number, (name, command, units) in enumerate(plan):
            run_peers.say("%s under callgrind" % name)
            out = os.path.join(work, "callgrind.%d" % number)
            callgrind(command, out, env)
            for function in hot_functions(*profile(out), units):
                order.extend(s for s in section_names(function) if s not in order)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    with open(ORDER_FILE, "w") as f:
        f.write("".join(s + "\n" for s in order))
    run_peers.say("%d sections in %s" % (len(order), ORDER_FILE))


if __name__ == "__main__":
    sys.exit(main())
