"""Sphinx configuration of the HTML site: the README, the manual (docs/),
the benchmark and reference-server pages, and the Python API from the
docstrings of the pantu package.

The pages stay plain Markdown that reads well where the tree is browsed:
the site's navigation (the table of contents) is added here, at build time,
from the links of the manual's index. The source folder is the top of the
tree, so that the README's and the manual's relative links between pages
resolve as they do there. Built by the docs_site target:

    cmake --build build --target docs_site      # build/docs/site/index.html

which runs, with the built module importable (PYTHONPATH=build/python):

    python3 -m sphinx -W -b html -c docs . build/docs/site
"""

import enum
import html
import json
import os
import re

try:
    import pantu  # the built module: the API page is read from its docstrings
except ImportError as e:
    raise SystemExit("the pantu module is not importable (%s): build the pantu_python target "
                     "and run with PYTHONPATH=build/python" % e)

project = "libpantucore"
author = "the libpantucore developers"
copyright = "the libpantucore developers"
release = version = pantu.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}

ROOT = "README"
INDEX = "docs/index"
root_doc = ROOT
include_patterns = [
    "README.md",
    "docs/*.md",
    "docs/*.rst",
    "bench/README.md",
    "bench/peers/README.md",
    "bench/peers/results/*.md",
    "server/README.md",
]
# The doxygen main page belongs to the C reference; the build trees and .git
# are not even walked.
exclude_patterns = ["docs/mainpage.md", "build*", ".git"]

# The anchors GitHub gives headings, so that page.md#a-heading links resolve.
myst_heading_anchors = 4
# Blocks that name no language are shown as plain text.
highlight_language = "none"

# Members without a docstring are listed too (their signature is documentation
# enough); the exception classes a connection carries as attributes (the
# DB-API's optional extension) are documented once, as the module's.
autodoc_default_options = {
    "undoc-members": True,
    "exclude-members": ", ".join(["Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
                                  "OperationalError", "IntegrityError", "InternalError",
                                  "ProgrammingError", "NotSupportedError"]),
}
autodoc_member_order = "bysource"
autodoc_typehints = "none"

html_title = "libpantucore %s" % release
html_theme = "alabaster"
html_theme_options = {"description": "Native core of a database client driver", "fixed_sidebar": True,
                      "page_width": "1200px", "sidebar_width": "240px"}
html_sidebars = {"**": ["about.html", "navigation.html", "relations.html", "searchbox.html"]}
html_show_sourcelink = False
html_copy_source = False
html_last_updated_fmt = None

LINK = re.compile(r"\]\(([^)#\s]+\.(?:md|rst))(?:#[^)]*)?\)")


def linked_pages(srcdir, path):
    """The pages a Markdown file links to, in order, as document names."""
    here = os.path.dirname(os.path.relpath(path, srcdir))
    with open(path, encoding="utf-8") as f:
        text = f.read()
    names = []
    for target in LINK.findall(text):
        name = os.path.splitext(os.path.normpath(os.path.join(here, target)))[0]
        if name not in names:
            names.append(name)
    return names


def mark_orphan(app, docname, source):
    """Tells Sphinx that a page is reached by links, not by the table of contents."""
    text = source[0]
    if not app.env.doc2path(docname).endswith(".md"):
        source[0] = ":orphan:\n\n" + text
    elif text.startswith("---\n"):  # front matter of its own
        source[0] = "---\norphan: true\n" + text[4:]
    else:
        source[0] = "---\norphan: true\n---\n" + text


def add_navigation(app, docname, source):
    """Gives the front page and the manual's index a hidden table of contents
    (the manual's pages in the order its index lists them); any other page
    the index does not list is reached by links only."""
    index_pages = linked_pages(app.srcdir, os.path.join(app.srcdir, INDEX + ".md"))
    if docname == ROOT:
        entries = [INDEX]
    elif docname == INDEX:
        entries = [n for n in index_pages if n not in (ROOT, INDEX)]
    else:
        if docname not in index_pages:
            mark_orphan(app, docname, source)
        return
    lines = "\n".join("/" + e for e in entries)
    source[0] += "\n\n```{toctree}\n:hidden:\n:maxdepth: 2\n\n%s\n```\n" % lines


LIST_ITEM = re.compile(r"^[-*] ")


def docstring_as_rest(app, what, name, obj, options, lines):
    """The docstrings are plain text, read in the code: an example is a
    block indented under a blank line, and a list of "- " items may follow
    its paragraph directly. Gives them the blank lines and the code-block
    reStructuredText needs, in place."""
    out, in_list, i = [], False, 0
    while i < len(lines):
        line = lines[i]
        blank_before = not out or not out[-1].strip()
        if line.startswith(" ") and line.strip() and blank_before and not in_list:
            out += [".. code-block:: python", "   :force:", ""]  # shown even where it is not Python
            while i < len(lines) and (lines[i].startswith(" ") or not lines[i].strip()):
                out.append("   " + lines[i] if lines[i].strip() else "")
                i += 1
            out.append("")
            continue
        if LIST_ITEM.match(line):
            if not in_list and not blank_before:
                out.append("")
            in_list = True
        elif in_list and line.strip() and not line.startswith(" "):
            out.append("")
            in_list = False
        elif not line.strip():
            in_list = False
        out.append(line)
        i += 1
    lines[:] = out


def enum_signature(app, what, name, obj, options, signature, return_annotation):
    """An enumeration is shown without the signature of the enumeration
    machinery's constructor (value, names, module, ...)."""
    if what == "class" and isinstance(obj, type) and issubclass(obj, enum.Enum):
        return "", return_annotation
    return None


def finish(app, exception):
    """Adds index.html, the usual entry of a site, leading to the front page;
    and lists the pages built with their titles (site-pages.json beside the
    doctrees), for the check that opens each in a browser."""
    if exception is not None or app.builder.format != "html":
        return
    front = app.builder.get_target_uri(ROOT)
    with open(os.path.join(app.outdir, "index.html"), "w", encoding="utf-8") as f:
        f.write('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>%s</title>'
                '<meta http-equiv="refresh" content="0; url=%s"></head>'
                '<body><p><a href="%s">%s</a></p></body></html>\n'
                % (html.escape(html_title), front, front, html.escape(project)))
    pages = {app.builder.get_target_uri(d): app.env.titles[d].astext() for d in sorted(app.env.found_docs)}
    with open(os.path.join(app.doctreedir, "site-pages.json"), "w", encoding="utf-8") as f:
        json.dump(pages, f, indent=1)


def setup(app):
    app.connect("build-finished", finish)
    app.connect("source-read", add_navigation)
    app.connect("autodoc-process-docstring", docstring_as_rest)
    app.connect("autodoc-process-signature", enum_signature)
