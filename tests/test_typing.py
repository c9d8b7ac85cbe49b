"""The installed type stubs under mypy --strict and pyright in strict mode, with
pandas-stubs: the calls in tests/typed/typed_usage.py pass both checkers, the
misuses in tests/typed/misuses.py are reported where marked, the stubs
themselves check clean, pyright finds every exported type known, and every
definition in a stub carries the docstring of what it declares.

mypy keeps its caches in pytest's cache folder: the first run takes under a
minute, most of it reading pandas-stubs, later ones a few seconds. pyright
(basedpyright, which brings its own Node) needs no cache.
"""

import ast
import importlib
import inspect
import json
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
MARK = re.compile(r"  # E: (?P<mypy>[a-z-]+) (?P<pyright>report\w+)$")
MYPY_ERROR = re.compile(r"^misuses\.py:(?P<line>\d+): error: .*  \[(?P<code>[a-z-]+)\]$")
MARQUEL_ROOT = Path(marquel.__file__).resolve().parent.parent


def checker_env():
    """The marquel under test, installed or built in place (PYTHONPATH=src, which
    the folder the checkers run in would not resolve), and this interpreter as
    the `python` that pyright asks for its search paths."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    return {**os.environ, "PYTHONPATH": str(MARQUEL_ROOT), "PATH": path}


@pytest.fixture(scope="module")
def mypy(request):
    def run(*arguments, cache):
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(request.config.cache.mkdir(cache)),
             "--no-error-summary", *arguments],
            cwd=TYPED, env=checker_env(), capture_output=True, text=True, timeout=600)
        assert not done.stderr, done.stderr
        return done

    return run


def pyright(*arguments):
    """basedpyright's JSON report of a run in tests/typed, whose pyrightconfig.json
    sets strict mode."""
    executable = Path(sys.executable).with_name("basedpyright")
    done = subprocess.run([str(executable), "--pythonpath", sys.executable, "--outputjson", *arguments],
                          cwd=TYPED, env=checker_env(), capture_output=True, text=True, timeout=600)
    assert done.stdout, done.stderr
    return json.loads(done.stdout)


def pyright_errors(report):
    return [(item["range"]["start"]["line"] + 1, item.get("rule"), item["message"])
            for item in report["generalDiagnostics"] if item["severity"] == "error"]


def marked_lines():
    source = (TYPED / "misuses.py").read_text(encoding="utf-8").splitlines()
    return {number: mark for number, line in enumerate(source, 1) if (mark := MARK.search(line))}


def test_typed_calls_pass_mypy_strict(mypy):
    done = mypy("--strict", "typed_usage.py", cache="mypy-strict")
    assert (done.returncode, done.stdout) == (0, "")


def test_typed_calls_pass_pyright_strict():
    report = pyright("typed_usage.py")
    assert pyright_errors(report) == []
    assert report["summary"]["filesAnalyzed"] == 1


def test_misuses_are_reported_by_mypy_where_marked(mypy):
    done = mypy("--strict", "misuses.py", cache="mypy-strict")
    errors = [MYPY_ERROR.match(line) for line in done.stdout.splitlines() if ": error: " in line]
    assert all(errors), done.stdout
    expected = {(number, mark["mypy"]) for number, mark in marked_lines().items()}
    assert {(int(error["line"]), error["code"]) for error in errors} == expected, done.stdout


def test_misuses_are_reported_by_pyright_where_marked():
    # pyright may add an error of its strict checks (an unknown type that
    # follows from the misuse) on a marked line, but reports the marked one.
    errors = pyright_errors(pyright("misuses.py"))
    marked = marked_lines()
    assert {line for line, _, _ in errors} == set(marked), errors
    for number, mark in marked.items():
        assert mark["pyright"] in {rule for line, rule, _ in errors if line == number}, (number, errors)


def test_the_stubs_check_clean(mypy):
    # tqdm, which marquel.endpoints.historical names, ships no types.
    done = mypy("--disable-error-code", "import-untyped", "-p", "marquel", cache="mypy")
    assert (done.returncode, done.stdout) == (0, ""), done.stdout


def test_every_exported_type_is_known():
    report = pyright("--verifytypes", "marquel", "--ignoreexternal")["typeCompleteness"]
    unknown = [symbol["name"] for symbol in report["symbols"] if not symbol["isTypeKnown"]]
    assert unknown == []
    assert report["completenessScore"] == 1


def stub_files():
    return sorted(Path(marquel.__file__).parent.rglob("*.pyi"))


def stub_definitions(tree, prefix=""):
    """(qualified name, docstring) of every def and class of a stub, members included."""
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            yield prefix + node.name, ast.get_docstring(node)
            if isinstance(node, ast.ClassDef):
                yield from stub_definitions(node, f"{prefix}{node.name}.")


def runtime_object(module, qualified):
    owner = module
    for part in qualified.split("."):
        owner = vars(owner)[part] if isinstance(owner, type) else getattr(owner, part)
    return owner


@pytest.mark.parametrize("path", stub_files(), ids=lambda path: path.stem)
def test_every_stub_carries_its_docstrings(path):
    relative = path.relative_to(Path(marquel.__file__).parent.parent).with_suffix("")
    name = ".".join(relative.parts[:-1] if relative.name == "__init__" else relative.parts)
    module = importlib.import_module(name)
    tree = ast.parse(path.read_text(encoding="utf-8"))
    assert ast.get_docstring(tree) == inspect.cleandoc(module.__doc__)
    definitions = list(stub_definitions(tree))
    for qualified, docstring in definitions:
        assert docstring == inspect.getdoc(runtime_object(module, qualified)), qualified
    assert all(docstring for _, docstring in definitions)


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
