"""The installed type stubs under mypy with pandas-stubs: the calls in
tests/typed/typed_usage.py pass --strict, the misuses in tests/typed/misuses.py
are reported, and the stubs themselves check clean.

mypy keeps its caches in pytest's cache folder: the first run takes under a
minute, most of it reading pandas-stubs, later ones a few seconds.
"""

import ast
import importlib
import inspect
import os
import pkgutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

import marquel
from marquel.ticker import PSXTicker

TYPED = Path(__file__).parent / "typed"
MARK = re.compile(r"  # E: ([a-z-]+)$")
ERROR_LINE = re.compile(r"^misuses\.py:(?P<line>\d+): error: .*  \[(?P<code>[a-z-]+)\]$")


@pytest.fixture(scope="module")
def mypy(request):
    # The marquel under test, installed or built in place (PYTHONPATH=src, which
    # the folder mypy runs in would not resolve).
    env = {**os.environ, "PYTHONPATH": str(Path(marquel.__file__).resolve().parent.parent)}

    def run(*arguments, cache):
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(request.config.cache.mkdir(cache)),
             "--no-error-summary", *arguments],
            cwd=TYPED, env=env, capture_output=True, text=True, timeout=600)
        assert not done.stderr, done.stderr
        return done

    return run


def test_typed_calls_pass_strict(mypy):
    done = mypy("--strict", "typed_usage.py", cache="mypy-strict")
    assert (done.returncode, done.stdout) == (0, "")


def test_misuses_are_reported_where_marked(mypy):
    source = (TYPED / "misuses.py").read_text(encoding="utf-8").splitlines()
    marked = {(number, mark[1]) for number, line in enumerate(source, 1) if (mark := MARK.search(line))}
    done = mypy("--strict", "misuses.py", cache="mypy-strict")
    errors = [ERROR_LINE.match(line) for line in done.stdout.splitlines() if ": error: " in line]
    assert all(errors), done.stdout
    assert {(int(error["line"]), error["code"]) for error in errors} == marked, done.stdout


def test_the_stubs_check_clean(mypy):
    # tqdm, which marquel.endpoints.historical names, ships no types.
    done = mypy("--disable-error-code", "import-untyped", "-p", "marquel", cache="mypy")
    assert (done.returncode, done.stdout) == (0, ""), done.stdout


def public_functions():
    """Every public function of the package's modules, and PSXTicker's members."""
    names = set()
    for info in pkgutil.walk_packages(marquel.__path__, "marquel."):
        module = importlib.import_module(info.name)
        names |= {attr for attr, value in vars(module).items()
                  if not attr.startswith("_") and callable(value) and not inspect.isclass(value)
                  and getattr(value, "__module__", None) == info.name}
    return names | {attr for attr in vars(PSXTicker) if not attr.startswith("_")}


def test_the_typed_calls_reach_every_public_function():
    tree = ast.parse((TYPED / "typed_usage.py").read_text(encoding="utf-8"))
    used = {node.attr if isinstance(node, ast.Attribute) else node.id
            for node in ast.walk(tree) if isinstance(node, (ast.Attribute, ast.Name))}
    assert not public_functions() - used
