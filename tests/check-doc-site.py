#!/usr/bin/env python3
"""Opens the built documentation site in headless Chromium and fails on a
page that does not render.

    check-doc-site.py --site DIR --pages FILE.json --screenshot FILE.png [--chromium PROGRAM]

FILE.json lists the pages the site build made and the title of each (the
docs site writes it). One browser run loads every page into a frame of a
check page and reports, for each: that it loaded, that its first heading
shows that title and takes room on the screen, that every stylesheet and
image it refers to loaded, and that its title bar names it. A second run
keeps a screenshot of the front page (README.html) as an artefact.

Exit status 0 when every page rendered, 1 otherwise, 77 when Chromium is not
installed (scripts/install-deps.sh installs it).
"""

import argparse
import contextlib
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib
from urllib.request import pathname2url

FRONT_PAGE = "README.html"
WINDOW = (1280, 1400)
BROWSER_SECONDS = 120

# Runs in the check page: loads the pages one after the other into a frame
# and writes one line per page into <pre id="results">, then <p id="done">.
CHECK_SCRIPT = r"""
const pages = %s;
const results = document.getElementById("results");
function report(text) { results.textContent += text + "\n"; }
function heading(doc) {
  const h1 = doc.querySelector('[role="main"] h1');  // the page's own, not the sidebar's
  if (!h1) return null;
  const copy = h1.cloneNode(true);
  copy.querySelectorAll(".headerlink").forEach(a => a.remove());
  return {text: copy.textContent.trim(), height: h1.getBoundingClientRect().height};
}
function exists(url) {
  const request = new XMLHttpRequest();
  try { request.open("GET", url, false); request.send(); return true; } catch (e) { return false; }
}
function check(page, frame) {
  let doc;
  try { doc = frame.contentDocument; } catch (e) { return "cannot read the page: " + e; }
  if (!doc || !doc.body) return "no document";
  const h = heading(doc);
  if (!h) return "no heading";
  if (h.text !== page.title) return "heading " + JSON.stringify(h.text) + ", not " + JSON.stringify(page.title);
  if (!(h.height > 0)) return "the heading takes no room";
  if (!doc.title.includes(page.title)) return "title bar " + JSON.stringify(doc.title);
  const sheets = Array.from(doc.querySelectorAll('link[rel="stylesheet"]'));
  if (sheets.length === 0) return "no stylesheet";
  for (const link of sheets) {
    // A missing file leaves an empty sheet behind, as an empty file does.
    let rules = 0;
    try { rules = link.sheet ? link.sheet.cssRules.length : 0; } catch (e) { rules = 0; }
    if (!link.sheet || (rules === 0 && !exists(link.href))) return "stylesheet not loaded: " + link.getAttribute("href");
  }
  for (const img of doc.images) if (!(img.complete && img.naturalWidth > 0)) return "image not loaded: " + img.getAttribute("src");
  return null;
}
function next(i) {
  if (i === pages.length) { const p = document.createElement("p"); p.id = "done"; document.body.appendChild(p); return; }
  const frame = document.createElement("iframe");
  frame.width = 1200; frame.height = 800;
  frame.onload = () => {
    const problem = check(pages[i], frame);
    report((problem ? "FAIL " : "ok   ") + pages[i].path + (problem ? ": " + problem : ""));
    frame.remove();
    next(i + 1);
  };
  frame.src = pages[i].url;
  document.body.appendChild(frame);
}
next(0);
"""


# Chromium binds a socket in its temporary folder (TMPDIR), under
# ".../org.chromium.Chromium.XXXXXX/SingletonSocket"; a socket's path has
# room for 107 bytes.
SOCKET_PATH_ROOM = 107 - len("/org.chromium.Chromium.XXXXXX/SingletonSocket")


def chromium_command(program, profile):
    command = [program, "--headless", "--disable-gpu", "--no-first-run", "--disable-extensions",
               "--disable-breakpad", "--user-data-dir=" + profile,
               "--hide-scrollbars", "--window-size=%d,%d" % WINDOW]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return command


def run_browser(command, temporary):
    """(exit status, output, error output) of one browser run; a run still
    going after BROWSER_SECONDS is ended with all its processes."""
    # Its crash reports and caches too, not the user's home.
    env = dict(os.environ, TMPDIR=temporary, XDG_CONFIG_HOME=os.path.join(temporary, "config"),
               XDG_CACHE_HOME=os.path.join(temporary, "cache"))
    browser = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = browser.communicate(timeout=BROWSER_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(browser.pid, signal.SIGKILL)
        out, err = browser.communicate()
        return -1, out, "still running after %d s\n%s" % (BROWSER_SECONDS, err)
    return browser.returncode, out, err


def check_pages(args, pages, profile, workdir, temporary):
    """Loads every page in one browser run; the problems found."""
    listed = []
    problems = []
    for path, title in sorted(pages.items()):
        file = os.path.join(args.site, path)
        if not os.path.isfile(file):
            problems.append("%s: the site build listed it but did not write it" % path)
            continue
        listed.append({"path": path, "title": title, "url": "file://" + pathname2url(file)})
    check_page = os.path.join(workdir, "check.html")
    with open(check_page, "w", encoding="utf-8") as f:
        f.write('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>site check</title></head>'
                '<body><pre id="results"></pre><script>%s</script></body></html>\n'
                % (CHECK_SCRIPT % json.dumps(listed)))
    # The pages are files: frames may read each other's documents only with
    # file access allowed between them; virtual time lets the loads finish
    # before the document is printed.
    status, out, err = run_browser(chromium_command(args.chromium, profile) + [
        "--allow-file-access-from-files", "--virtual-time-budget=60000", "--dump-dom",
        "file://" + pathname2url(check_page)], temporary)
    if status != 0:
        return problems + ["the browser exited with status %d:\n%s" % (status, err[-2000:])]
    found = re.search(r'<pre id="results">(.*?)</pre>', out, re.S)
    lines = html.unescape(found.group(1)).strip().split("\n") if found else []
    lines = [line for line in lines if line]
    for line in lines:
        print(line)
    failed = sum(1 for line in lines if not line.startswith("ok "))
    if failed:
        problems.append("%d of %d pages did not render" % (failed, len(listed)))
    if 'id="done"' not in out or len(lines) != len(listed):
        problems.append("the browser stopped after %d of %d pages" % (len(lines), len(listed)))
    return problems


def png_problem(path):
    """None when the file is a PNG of the window's size with something drawn."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return "no screenshot: %s" % e
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return "the screenshot is not a PNG"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    if (width, height) != WINDOW:
        return "the screenshot is %dx%d, not %dx%d" % (width, height, *WINDOW)
    pixels, at = b"", 8
    while at < len(data):
        size, kind = int.from_bytes(data[at:at + 4], "big"), data[at + 4:at + 8]
        if kind == b"IDAT":
            pixels += data[at + 8:at + 8 + size]
        at += 12 + size
    try:
        raw = zlib.decompress(pixels)
    except zlib.error:
        return "the screenshot's pixels do not decompress"
    # A blank page compresses to a handful of byte values; text and code
    # blocks to many.
    if len(set(raw)) < 32:
        return "the screenshot is (nearly) blank"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--site", required=True, help="the built site (its index.html and pages)")
    parser.add_argument("--pages", required=True, help="the site build's list of pages and titles")
    parser.add_argument("--screenshot", required=True, help="where to keep the front page's screenshot")
    parser.add_argument("--chromium", default="chromium", help="the browser program")
    args = parser.parse_args()
    program = shutil.which(args.chromium)
    if program is None:
        print("%s is not installed (scripts/install-deps.sh installs it): skipped" % args.chromium)
        return 77
    args.chromium = program
    args.site = os.path.abspath(args.site)
    with open(args.pages, encoding="utf-8") as f:
        pages = json.load(f)
    if FRONT_PAGE not in pages:
        print("FAIL the site has no front page %s" % FRONT_PAGE)
        return 1
    problems = []
    with contextlib.ExitStack() as stack:
        workdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="pantu-site-check-"))
        profile = os.path.join(workdir, "profile")
        # The browser's own temporary files go with the rest, unless the
        # folder's path is too long for its socket (a clone deep in the tree).
        temporary = workdir
        if len(os.path.abspath(workdir)) > SOCKET_PATH_ROOM:
            temporary = stack.enter_context(tempfile.TemporaryDirectory(prefix="pantu-site-check-", dir="/tmp"))
        problems += check_pages(args, pages, profile, workdir, temporary)
        screenshot = os.path.abspath(args.screenshot)
        if os.path.exists(screenshot):
            os.remove(screenshot)
        status, _, err = run_browser(chromium_command(args.chromium, profile) + [
            "--screenshot=" + screenshot, "file://" + pathname2url(os.path.join(args.site, FRONT_PAGE))], temporary)
        problem = png_problem(screenshot) if status == 0 else "the browser exited with status %d:\n%s" % (
            status, err[-2000:])
        if problem:
            problems.append("%s: %s" % (FRONT_PAGE, problem))
    for problem in problems:
        print("FAIL " + problem)
    print("%d pages, %d problems; the front page's screenshot: %s" % (len(pages), len(problems), screenshot))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
