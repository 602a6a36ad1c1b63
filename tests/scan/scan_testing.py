"""What the Python tests share: tables of cases, and one ctest entry for each test.

    test_X.py --list        one line per ctest entry: its id (Class.method, or
                            Class for a class that sets up once for all its
                            tests), a tab and its labels (comma-separated),
                            for CMake to register every test of every file
    test_X.py Class.method  one test (any unittest arguments)

The packages under test are the distribution's (python/ of the source tree,
put on the path by the test's environment, PYTHONPATH).

A table of cases is a dict of rows by name on a method marked with @cases;
@expand_cases on the class makes one test method per row, named
test_<method>_<row>, so that every row is a test (and a ctest entry) of
its own.
"""

from __future__ import annotations

import os
import sys
import unittest
from typing import Any, Callable, TypeVar

kSource = os.environ.get("PI0GEN_SOURCE_DIR",
                         os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

Test = TypeVar("Test", bound=type)
Check = Callable[..., None]

_kRows = "_table_of_cases"


def cases(rows: dict[str, tuple[Any, ...]]) -> Callable[[Check], Check]:
    """Marks a check taking (self, *row) to run once per row of ROWS."""

    def mark(check: Check) -> Check:
        setattr(check, _kRows, rows)
        return check

    return mark


def expand_cases(cls: Test) -> Test:
    """Replaces every check marked with @cases by one test method per row."""
    for name, check in list(vars(cls).items()):
        rows = getattr(check, _kRows, None)
        if rows is None:
            continue
        delattr(cls, name)
        for row_name, row in rows.items():
            setattr(cls, f"test_{name}_{row_name}", _row_test(check, row))
    return cls


def _row_test(check: Check, row: tuple[Any, ...]) -> Check:
    def test(self: unittest.TestCase) -> None:
        check(self, *row)

    return test


def labels(*names: str) -> Callable[[Test], Test]:
    """Gives the ctest entries of a test class these labels (e.g. "large")."""

    def mark(cls: Test) -> Test:
        setattr(cls, _kLabels, names)
        return cls

    return mark


_kLabels = "_ctest_labels"


def ctest_entries(module: Any) -> list[str]:
    """The ctest entries of MODULE: 'Class.method' for every test, or 'Class' alone for a class
    with setUpClass (its tests share what it sets up), each with a tab and its labels."""
    entries: dict[str, str] = {}

    def walk(suite: unittest.TestSuite) -> None:
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                walk(item)
                continue
            cls = type(item)
            shared = any("setUpClass" in vars(c) for c in cls.__mro__
                         if c not in (object, unittest.TestCase))
            entry = cls.__name__ if shared else item.id().split(".", 1)[1]
            entries[entry] = ",".join(getattr(cls, _kLabels, ()))

    walk(unittest.defaultTestLoader.loadTestsFromModule(module))
    return [f"{entry}\t{marks}" for entry, marks in entries.items()]


def main() -> None:
    if sys.argv[1:] == ["--list"]:
        print("\n".join(ctest_entries(sys.modules["__main__"])))
        return
    unittest.main(module="__main__")
