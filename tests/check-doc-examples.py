#!/usr/bin/env python3
"""Runs the code examples of the README and the manual against the
reference server, so that the documentation cannot drift from the code.

Every fenced block whose language is ``python`` or ``cpp`` is an example
and must run as it stands:

- a ``python`` block runs as a script under this interpreter (the ``pantu``
  module comes from PYTHONPATH);
- a ``cpp`` block is a whole program: it is compiled against the public
  header, linked with libpantucore and run.

Each runs against a reference server of its own (started with no option,
as a reader starts it), whose port is in the environment as ``PANTU_PORT``.
It must exit with status 0. When the block is followed by a fenced
``output`` block, its standard output must be that text.

A block that cannot run on its own (a piece of a larger program, a call
needing servers or hosts the test does not have) carries the line
``<!-- fragment -->`` right above its opening fence; it is then shown but
not run. Blocks in other languages (``sh``, ``text``, ...) are never run.

    check-doc-examples.py --source DIR --cxx COMPILER --libdir DIR [FILE.md ...]

With ``--links`` it runs nothing and checks instead that every relative link
of the pages leads to a file of the tree and, for a ``#section`` of a
Markdown page, to one of its headings (as GitHub names their anchors).

    check-doc-examples.py --source DIR --links [FILE.md ...]
"""

import argparse
import concurrent.futures
import functools
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

RUNNABLE = ("python", "cpp")
FRAGMENT_MARK = "<!-- fragment -->"
FENCE = re.compile(r"^(```+)\s*([A-Za-z0-9_+-]*)\s*$")


class Example:
    def __init__(self, path, line, language, code):
        self.path, self.line, self.language, self.code = path, line, language, code
        self.output = None

    def where(self):
        return "%s:%d" % (self.path, self.line)


def blocks(path):
    """The fenced blocks of a Markdown file: (line, language, text, mark above)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i].strip())
        if not m:
            i += 1
            continue
        fence, language, start = m.group(1), m.group(2).lower(), i
        above = ""
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        if j >= 0:
            above = lines[j].strip()
        indent = len(lines[i]) - len(lines[i].lstrip())
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != fence:
            # A block indented in a list item: its lines lose the fence's indent.
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i].lstrip())
            i += 1
        if i >= len(lines):
            raise SystemExit("%s:%d: a code block is never closed" % (path, start + 1))
        yield start + 1, language, "\n".join(body) + "\n", above
        i += 1


def examples(paths, root):
    found = []
    for path in paths:
        previous = None
        for line, language, text, above in blocks(path):
            shown = os.path.relpath(path, root)
            if language == "output" and previous is not None:
                previous.output = text
                previous = None
                continue
            previous = None
            if language in RUNNABLE and above != FRAGMENT_MARK:
                previous = Example(shown, line, language, text)
                found.append(previous)
    return found


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`[^`]*`")


def prose(path):
    """The lines of a Markdown file outside fenced blocks: (number, text)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    fence = None
    for number, line in enumerate(lines, 1):
        m = FENCE.match(line.strip())
        if fence is None and m:
            fence = m.group(1)
        elif fence is not None and line.strip() == fence:
            fence = None
        elif fence is None:
            yield number, line


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown page."""
    found, seen = set(), {}
    for _, line in prose(path):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def broken_links(path, root):
    """Each relative link of a page whose file or heading is missing."""
    problems = []
    for number, line in prose(path):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, https:, mailto:
            file_part, _, anchor = target.partition("#")
            goal = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = "%s:%d: %s" % (os.path.relpath(path, root), number, target)
            if not os.path.exists(goal):
                problems.append(where + " (no such file)")
            elif anchor and goal.endswith(".md") and anchor not in anchors(goal):
                problems.append(where + " (no such heading)")
    return problems


@functools.lru_cache(maxsize=None)
def server_class(source):
    """The Python tests' reference-server starter (python/tests/server.py),
    loaded under a name of its own: the reference server's package is also
    called "server"."""
    path = os.path.join(source, "python", "tests", "server.py")
    spec = importlib.util.spec_from_file_location("pantu_test_server", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.ServerProcess


def command_for(example, workdir, args):
    """The command that runs an example (compiling it first for C++)."""
    if example.language == "python":
        script = os.path.join(workdir, "example.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(example.code)
        return [sys.executable, script]
    source = os.path.join(workdir, "example.cpp")
    program = os.path.join(workdir, "example")
    with open(source, "w", encoding="utf-8") as f:
        f.write(example.code)
    compiled = subprocess.run(
        [args.cxx, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(args.source, "include"),
         source, "-o", program, "-L", args.libdir, "-lpantucore", "-Wl,-rpath," + args.libdir],
        capture_output=True, text=True, timeout=300)
    if compiled.returncode != 0:
        raise AssertionError("does not compile:\n" + compiled.stdout + compiled.stderr)
    return [program]


def run(example, args):
    """None when the example ran as the page says, else what went wrong."""
    with tempfile.TemporaryDirectory(prefix="pantu-doc-") as workdir:
        try:
            command = command_for(example, workdir, args)
        except AssertionError as e:
            return str(e)
        except subprocess.TimeoutExpired:
            return "the compiler was still running after 300 s"
        server = server_class(args.source)()
        try:
            env = dict(os.environ, PANTU_PORT=str(server.port))
            done = subprocess.run(command, cwd=workdir, env=env, capture_output=True, text=True,
                                  timeout=120)
        except subprocess.TimeoutExpired:
            return "still running after 120 s"
        finally:
            server.stop()
    if done.returncode != 0:
        return "exit status %d\n%s%s" % (done.returncode, done.stdout, done.stderr)
    if example.output is not None:
        want = [line.rstrip() for line in example.output.rstrip().split("\n")]
        got = [line.rstrip() for line in done.stdout.rstrip().split("\n")]
        if want != got:
            return "printed\n%s\ninstead of\n%s" % ("\n".join(got), "\n".join(want))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--cxx", help="the C++ compiler for the cpp examples")
    parser.add_argument("--libdir", help="the directory of libpantucore.so")
    parser.add_argument("--links", action="store_true", help="check the pages' links instead")
    parser.add_argument("--jobs", type=int, default=4, help="examples run at once (each mostly waits on its server)")
    parser.add_argument("files", nargs="*", help="Markdown files (default: README.md, docs/*.md, bench/README.md)")
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    if not args.links and not (args.cxx and args.libdir):
        parser.error("--cxx and --libdir are needed to run the examples")
    args.libdir = os.path.abspath(args.libdir or ".")
    # The examples run in a folder of their own: the module's path must not be relative.
    if os.environ.get("PYTHONPATH"):
        os.environ["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep) if p)
    files = args.files or ([os.path.join(args.source, "README.md")]
                           + sorted(os.path.join(args.source, "docs", name)
                                    for name in os.listdir(os.path.join(args.source, "docs"))
                                    if name.endswith(".md"))
                           + [os.path.join(args.source, "bench", "README.md")])
    files = [f for f in files if os.path.exists(f)]
    if args.links:
        problems = [p for f in files for p in broken_links(f, args.source)]
        for problem in problems:
            print("BROKEN " + problem)
        print("%d pages, %d broken links" % (len(files), len(problems)))
        return 1 if problems else 0
    found = examples(files, args.source)
    if not found:
        print("no runnable example found")
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for example, problem in zip(found, pool.map(lambda e: run(e, args), found)):
            if problem is None:
                print("ok   %s (%s)" % (example.where(), example.language))
            else:
                failed += 1
                print("FAIL %s (%s): %s" % (example.where(), example.language, problem))
    print("%d examples, %d failed" % (len(found), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
