#!/usr/bin/env python3
"""Finds circles among the reference server's modules: a module that imports
one which (directly or through others) imports it back.  Imports inside
functions count too, since moving an import into a function only hides a
circle.  Prints each circle and exits 1 if there is one."""

import ast
import os
import sys


def sibling_imports(path, package, modules):
    """The sibling modules a file imports, wherever the import stands."""
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if (node.level == 1 and node.module is None) or (node.level == 0 and node.module == package):
                names = [a.name for a in node.names]       # from . import x
            elif node.level == 1:
                names = [node.module.split(".")[0]]        # from .x import y
            elif node.level == 0 and node.module.startswith(package + "."):
                names = [node.module.split(".")[1]]        # from server.x import y
            else:
                continue
        elif isinstance(node, ast.Import):
            names = [a.name.split(".")[1] for a in node.names if a.name.startswith(package + ".")]
        else:
            continue
        found.update(n for n in names if n in modules)
    return found


def circles(graph):
    """Strongly connected parts of more than one module, and modules that
    import themselves (Tarjan's algorithm, iterative)."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, edges = work[-1]
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    part = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        part.append(member)
                        if member == node:
                            break
                    if len(part) > 1 or node in graph[node]:
                        result.append(sorted(part))
    return result


def main():
    folder = sys.argv[1]
    package = os.path.basename(os.path.normpath(folder))
    files = {f[:-3]: os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".py")}
    graph = {m: sibling_imports(p, package, files) for m, p in files.items()}
    found = circles(graph)
    for part in found:
        inner = set(part)
        arrows = ", ".join("%s -> %s" % (m, n) for m in part for n in sorted(graph[m] & inner))
        print("%s/: these modules import one another in a circle: %s" % (package, arrows))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
