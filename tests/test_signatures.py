"""The library's function objects: names, docstrings, signatures and annotations
as a Python function has them, pickling by reference, and the declarations they
come from."""

import ast
import builtins
import copy
import importlib
import importlib.util
import inspect
import pickle
import pkgutil
import typing
import weakref
from pathlib import Path
from typing import Dict

import pandas as pd
import pytest

import marquel
from marquel import market
from marquel.analysis import performance, stats
from marquel.core import cache
from marquel.ticker import PSXTicker
from help_text import help_text


def package_modules():
    names = [info.name for info in pkgutil.walk_packages(marquel.__path__, "marquel.")]
    return [importlib.import_module(name) for name in names]


def declared_functions():
    """(module, function object, params, result) of every function and class member
    that a module of the package declares (see src/support/declarations.hpp)."""
    for module in package_modules():
        bound = {}  # name -> the last record that bound it: what the module holds
        for record in getattr(module, "__mq_declarations__", []):
            bound[record[2] if record[0] == "import" else record[1]] = record
        for name, record in bound.items():
            if record[0] == "def":
                yield module, getattr(module, name), record[2], record[3]
            elif record[0] == "class":
                members = vars(getattr(module, name))
                for member in record[3]:
                    if member[0] == "property":
                        yield module, members[member[1]].fget, (("self", None),), member[2]
                    elif member[0] == "def":
                        yield module, members[member[1]], member[2], member[3]


def declared_texts(params, result):
    """{parameter: annotation text, ..., "return": text} of the declared annotations."""
    texts = {param[0]: param[1] for param in params if param[1] is not None}
    if result is not None:
        texts["return"] = result
    return texts


def evaluated(text, module):
    """The annotation text as a def in the module evaluates it; the text itself
    where it cannot be evaluated."""
    try:
        return eval(text, {"__builtins__": builtins}, vars(module))
    except Exception:
        return text


def label(module, function):
    return f"{module.__name__}.{function.__qualname__}"


# ---------------------------------------------------------------- sample functions


SAMPLES = [
    (cache.cache_get, "cache_get", "marquel.core.cache", "<function cache_get of marquel.core.cache>"),
    (cache.cache_clear, "cache_clear", "marquel.core.cache", "<function cache_clear of marquel.core.cache>"),
    (stats.returns, "returns", "marquel.analysis.stats", "<function returns of marquel.analysis.stats>"),
    (market.top_performers, "top_performers", "marquel.market", "<function top_performers of marquel.market>"),
    (PSXTicker.history, "PSXTicker.history", "marquel.ticker", "<method PSXTicker.history of marquel.ticker>"),
]


@pytest.mark.parametrize("function, qualname, module, text", SAMPLES)
def test_functions_carry_their_names_docstring_and_signature(function, qualname, module, text):
    assert function.__qualname__ == qualname and function.__name__ == qualname.rsplit(".", 1)[-1]
    assert function.__module__ == module
    assert repr(function) == text
    doc = function.__doc__
    assert doc and not doc.startswith(function.__name__ + "(") and "\n--\n" not in doc
    assert f"{function.__name__}{inspect.signature(function)}\n    {doc.splitlines()[0]}" in help_text(function)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_pickle_and_copy_by_reference(protocol):
    functions = [sample[0] for sample in SAMPLES] + [performance.returns]
    assert pickle.loads(pickle.dumps(functions, protocol)) == functions
    for function in functions:
        assert pickle.loads(pickle.dumps(function, protocol)) is function
        assert copy.copy(function) is function and copy.deepcopy(function) is function


def test_a_declared_result_annotation_is_evaluated_in_the_module():
    assert market.top_performers.__annotations__ == {"return": Dict[str, pd.DataFrame]}
    assert str(inspect.signature(market.top_performers)) == "() -> Dict[str, pandas.core.frame.DataFrame]"


def type_error(name, expected, given):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


@pytest.mark.parametrize("call, message", [
    (lambda: stats.returns(), "returns() missing required argument 'df' (pos 1)"),
    (lambda: stats.returns(None, None, 1), "returns() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: stats.returns(None, columns="CLOSE"), "returns() got an unexpected keyword argument 'columns'"),
    (lambda: stats.returns(None, column=5), type_error("column", "str", "int")),
    (lambda: market.top_performers(1), "top_performers() takes 0 positional arguments but 1 was given"),
    (lambda: cache.cache_get(key=1), type_error("key", "str", "int")),
    (lambda: cache.cache_set("k", 1), "cache_set() missing required argument 'ttl' (pos 3)"),
    (lambda: cache.cache_set("k", 1, 60, key="k"), "cache_set() got multiple values for argument 'key'"),
])
def test_arguments_are_checked_with_the_librarys_texts(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---------------------------------------------------------------- every declared function


def test_signatures_and_annotations_follow_the_declarations():
    """Every function shows the declared annotations, evaluated in its module:
    only the parameters that declare one, "return" only where a result is declared."""
    wrong, seen = [], set()
    for module, function, params, result in declared_functions():
        seen.add(label(module, function))
        expected = {name: evaluated(text, module) for name, text in declared_texts(params, result).items()}
        annotations = function.__annotations__
        signature = inspect.signature(function)
        shown = [(p.name, p.default, p.annotation) for p in signature.parameters.values()]
        declared = [(param[0], param[2] if len(param) > 2 else inspect.Parameter.empty,
                     expected.get(param[0], inspect.Parameter.empty)) for param in params]
        if (list(annotations.items()) != list(expected.items()) or shown != declared
                or signature.return_annotation != expected.get("return", inspect.Signature.empty)):
            wrong.append(label(module, function))
    assert wrong == []
    assert {"marquel.market.top_performers", "marquel.analysis.stats.returns", "marquel.ticker.PSXTicker.history",
            "marquel.ticker.PSXTicker.info"} <= seen


def test_every_declared_annotation_evaluates():
    """No annotation falls back to its text: every name it uses is bound in its
    module. (A quoted text evaluates to the str it quotes.)"""
    failing = []
    for module, function, params, result in declared_functions():
        annotations = function.__annotations__
        for name, text in declared_texts(params, result).items():
            if isinstance(annotations[name], str) and annotations[name] == text:
                failing.append(f"{label(module, function)} {name}: {text}")
    assert not failing, "annotations that do not evaluate:\n" + "\n".join(failing)


def weakly_referenced(function):
    weak_set, weak_keys = weakref.WeakSet([function]), weakref.WeakKeyDictionary({function: 1})
    return weakref.ref(function)() is function and function in weak_set and weak_keys[function] == 1


def resolved_by_get_type_hints(function):
    hints = typing.get_type_hints(function)
    return hints.keys() == function.__annotations__.keys() and not any(isinstance(h, str) for h in hints.values())


def resolved_by_signature_eval_str(function):
    signature = inspect.signature(function, eval_str=True)
    shown = [p.annotation for p in signature.parameters.values()] + [signature.return_annotation]
    return not any(isinstance(annotation, str) for annotation in shown)


@pytest.mark.parametrize("works", [weakly_referenced, resolved_by_get_type_hints, resolved_by_signature_eval_str])
def test_every_function_works_with_the_tools_that_take_python_functions(works):
    """Weak references, and text annotations resolved in the module's namespace
    (__globals__), as for a def in that module."""
    failing = [label(module, function) for module, function, *_ in declared_functions() if not works(function)]
    assert failing == []


def test_a_function_hands_out_no_code_address():
    assert not hasattr(stats.returns, "__vectorcalloffset__")
    assert stats.returns.__globals__ is vars(stats)


def test_an_interrupt_while_annotations_are_evaluated_goes_on(run_python):
    """Only an error of the evaluation itself leaves an annotation as its text."""
    done = run_python("""
        import marquel.analysis.stats as stats

        class Raising:
            def __init__(self, error):
                self.error = error
            def __getattr__(self, name):
                raise self.error

        pandas = stats.pd
        for function, error in [(stats.returns, KeyboardInterrupt), (stats.var, SystemExit(2)),
                                (stats.beta, LookupError)]:
            stats.pd = Raising(error)
            try:
                print(function.__annotations__["df_stock" if function is stats.beta else "df"])
            except BaseException as raised:
                print(type(raised).__name__)
            stats.pd = pandas
            print(function.__annotations__["df_stock" if function is stats.beta else "df"])
    """)
    assert done.stdout.splitlines() == [
        "KeyboardInterrupt", "typing.Union[pandas.core.frame.DataFrame, typing.Dict[str, pandas.core.frame.DataFrame]]",
        "SystemExit", "typing.Union[pandas.core.frame.DataFrame, typing.Dict[str, pandas.core.frame.DataFrame]]",
        "pd.DataFrame", "pd.DataFrame",
    ]


# ---------------------------------------------------------------- type stubs


def load_stubgen():
    # From the source tree: the installed package does not ship the build's tools.
    path = Path(__file__).resolve().parents[1] / "src" / "support" / "stubgen.py"
    spec = importlib.util.spec_from_file_location("stubgen", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("record, lines", [
    (("def", "f", (("df", None), ("column", None, None)), None), ["def f(df, column=None):", "    ..."]),
    (("def", "f", (("df", "'pd.DataFrame'"), ("n", "int", 5)), "'pd.DataFrame'"),
     ["def f(df: 'pd.DataFrame', n: int = 5) -> 'pd.DataFrame':", "    ..."]),
    (("def", "f", (), "Any"), ["def f() -> Any:", "    ..."]),
    (("def", "__init__", (("self", None), ("symbol", "str")), None),
     ["def __init__(self, symbol: str) -> None:", "    ..."]),
    (("property", "p", None), ["@property", "def p(self):", "    ..."]),
    (("property", "p", "Dict[str, Any]"), ["@property", "def p(self) -> Dict[str, Any]:", "    ..."]),
])
def test_stub_lines_show_the_declared_annotations_only(record, lines):
    assert load_stubgen().function_lines(record, None) == lines


@pytest.mark.parametrize("doc", [
    "One line.",
    # Lines below the first are indented as the body, which inspect.cleandoc takes off again.
    "Head.\n\nArgs:\n    df: a frame.\n\nExample:\n    >>> f(df)",
    # Backslashes, triple quotes and a closing quote are escaped.
    'A \\d+ """x""" "y"',
    'Ends in quotes: """',
    "Ends in a backslash \\",
])
def test_stub_bodies_carry_the_docstring(doc):
    stubgen = load_stubgen()
    body = stubgen.function_lines(("def", "f", (), None), doc)[1:]
    assert all(line.startswith("    ") or not line for line in body)
    parsed = ast.parse("\n".join(["def f():", *body]))
    assert ast.get_docstring(parsed.body[0]) == inspect.cleandoc(doc)
    assert stubgen.DOCSTRING.sub('""', "\n".join(body)).strip() == '""'  # where the docstring ends


@pytest.mark.parametrize("record, stub_result, refined, lines", [
    # A default of None is taken (Optional[...]) unless the annotation takes None already; any is Any.
    (("def", "f", (("e", "Dict[str, any]"), ("a", "str", None), ("b", "int | None", None),
                   ("c", "'Optional[str]'", None), ("d", "Any", None)), "List[any]"), None, None,
     ["def f(e: Dict[str, Any], a: Optional[str] = None, b: int | None = None, c: 'Optional[str]' = None, "
      "d: Any = None) -> List[Any]:"]),
    # The stub spells out a parameter's type.
    (("def", "f", (("data", "dict"), ("indices", "list", None), ("default", None, 0)), None), None,
     {"data": "Dict[str, Any]", "indices": "List[str]", "default": "Any"},
     ["def f(data: Dict[str, Any], indices: Optional[List[str]] = None, default: Any = 0):"]),
    # A member that can give None though its annotation does not say so.
    (("property", "p", "pd.DataFrame"), (None, ((None, "Optional[pd.DataFrame]"),)), None,
     ["@property", "def p(self) -> Optional[pd.DataFrame]:"]),
    # format="json" gives the records, another literal its own result, a text the checker cannot
    # know either; after a parameter with a default such a format is given by keyword, or with it.
    (("def", "f", (("symbol", "Optional[str]", None), ("format", "str", "dataframe")), None),
     ("format", (("dataframe", "Optional[F]"), ("json", "Optional[R]"), (None, "Optional[F]"))), None,
     ["@overload", "def f(symbol: Optional[str] = None, format: Literal['dataframe'] = 'dataframe') -> Optional[F]:",
      "@overload", "def f(symbol: Optional[str], format: Literal['json']) -> Optional[R]:",
      "@overload", "def f(symbol: Optional[str] = None, *, format: Literal['json']) -> Optional[R]:",
      "@overload", "def f(symbol: Optional[str], format: str) -> Optional[Union[F, R]]:",
      "@overload", "def f(symbol: Optional[str] = None, *, format: str) -> Optional[Union[F, R]]:"]),
    # A default that no case names stays with the text the checker cannot know; Any takes in all.
    (("def", "g", (("code", "str"), ("kind", "str", "text")), None),
     ("kind", (("json", "Any"), (None, "str"))), None,
     ["@overload", "def g(code: str, kind: Literal['json']) -> Any:",
      "@overload", "def g(code: str, kind: str = 'text') -> Any:"]),
    # One price frame gives one result, a dict of them (by symbol) a dict of results.
    (("def", "h", (("df", "Union[pd.DataFrame, Dict[str, pd.DataFrame]]"), ("column", "str", None)),
      "Union[float, Dict[str, float]]"), None, None,
     ["@overload", "def h(df: pd.DataFrame, column: Optional[str] = None) -> float:",
      "@overload", "def h(df: Dict[str, pd.DataFrame], column: Optional[str] = None) -> Dict[str, float]:"]),
])
def test_stub_lines_say_what_a_call_takes_and_gives(record, stub_result, refined, lines):
    stub = load_stubgen().function_lines(record, None, stub_result=stub_result, refined=refined)
    assert [line for line in stub if line != "    ..."] == lines


@pytest.mark.parametrize("value, annotation", [
    (0.5, "float"),
    ({"last_price": "LDCP"}, "Dict[str, str]"),
    (["Date", "Open", 1], "List[Union[str, int]]"),
    ({"a": [1.0], "b": []}, "Dict[str, Union[List[float], List[Any]]]"),
    ((), "Tuple[Any, ...]"),
])
def test_constants_are_typed_by_what_they_hold(value, annotation):
    assert load_stubgen().constant_type(value) == annotation
