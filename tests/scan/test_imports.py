#!/usr/bin/env python3
"""The Python distribution's imports point down and go round in no circle.

    test_imports.py [--list | unittest arguments]

The packages stand in layers, pi0facts < pi0plots < pi0scan: a module
imports only from its own package and those below it. Within the
distribution no module imports, however indirectly, itself, counting the
imports inside functions and those only for type checking too. The
imports are read from the sources (python/ of the source tree), not run.
"""

from __future__ import annotations

import ast
import os
import unittest
from typing import Optional

import scan_testing

kPackages = ("pi0facts", "pi0plots", "pi0scan")  # bottom to top
kSource = os.path.join(scan_testing.kSource, "python")


def modules() -> dict[str, str]:
    """Every module of the distribution by its dotted name (a package by its own), its file."""
    found = {}
    for package in kPackages:
        for folder, _, files in os.walk(os.path.join(kSource, package)):
            for name in files:
                if not name.endswith(".py"):
                    continue
                parts = os.path.relpath(os.path.join(folder, name), kSource)[:-3].split(os.sep)
                if parts[-1] == "__init__":
                    parts.pop()
                found[".".join(parts)] = os.path.join(folder, name)
    return found


def imported(module: str, path: str, known: dict[str, str]) -> set[str]:
    """The modules of the distribution that MODULE imports anywhere in its file."""
    package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")
                anchor = anchor[:len(anchor) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                submodule = f"{base}.{alias.name}"
                found.add(submodule if submodule in known else base)
    return {name for name in found if name in known} - {module}


def cycle(graph: dict[str, set[str]]) -> Optional[list[str]]:
    """A circle of imports in GRAPH, or None."""
    state: dict[str, int] = {}  # 1 on the path being walked, 2 done
    path: list[str] = []

    def walk(node: str) -> Optional[list[str]]:
        state[node] = 1
        path.append(node)
        for following in sorted(graph[node]):
            if state.get(following) == 1:
                return path[path.index(following):] + [following]
            if following not in state:
                found = walk(following)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for start in sorted(graph):
        if start not in state:
            found = walk(start)
            if found:
                return found
    return None


class Imports(unittest.TestCase):
    def setUp(self) -> None:
        known = modules()
        self.assertIn("pi0scan.cli", known)
        self.graph = {name: imported(name, path, known) for name, path in known.items()}

    def test_no_module_imports_from_a_package_above_its_own(self) -> None:
        upward = [f"{module} imports {other}" for module, others in sorted(self.graph.items())
                  for other in sorted(others)
                  if kPackages.index(other.split(".")[0]) > kPackages.index(module.split(".")[0])]
        self.assertEqual(upward, [])

    def test_no_circle_of_imports(self) -> None:
        found = cycle(self.graph)
        self.assertIsNone(found, " -> ".join(found or []))

    def test_the_reading_of_imports_finds_a_circle(self) -> None:
        """The check itself: a circle made by hand is found, and the walk over the real graph
        sees the imports it must (pi0scan.summary imports the pictures' writer)."""
        self.assertEqual(cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertIn("pi0plots.gnuplot", self.graph["pi0scan.summary"])
        self.assertIn("pi0scan.backends.slurm", self.graph["pi0scan.collect"])


if __name__ == "__main__":
    scan_testing.main()
