"""The package root and the type information shipped with the package."""

import ast
import importlib
import importlib.machinery
import inspect
from pathlib import Path

import pytest

import marquel

OVERVIEW_NAMES = ["PSXTicker", "get_history", "get_intraday", "get_orderbook", "get_sector_summary",
                  "get_issuer_profile", "get_announcements", "get_approved_roll", "get_barred_roll",
                  "get_gauge_depth"]
MARKET_NAMES = ["top_performers", "sector_summary", "quote_sheet", "get_indices", "get_indices_breakdown",
                "get_sector_breakdown", "get_homepage_indices"]
SUBPACKAGES = ["analysis", "core", "endpoints", "format", "market", "ticker"]
# Functions whose format does not choose the result's type: the file's format, and
# the snapshot, which every format gives as its dict.
FORMAT_KEEPS_THE_TYPE = {"save_dataframe", "get_snapshot"}


def extension_modules():
    """The extension modules that this interpreter loads: an in-place build for
    another Python version leaves its modules beside them (ticker.cpython-311-x86_64-linux-gnu.so)."""
    root = Path(marquel.__file__).parent
    names = []
    for path in sorted(root.rglob("*")):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix) and "." not in path.name[: -len(suffix)]:
                relative = path.relative_to(root.parent)
                names.append(".".join([*relative.parts[:-1], path.name[: -len(suffix)]]))
                break
    return names


MODULES = extension_modules()


# ---------------------------------------------------------------- the package root


def test_the_root_loads_lazily_and_names_the_ticker(run_python):
    run_python("""
        import sys
        import marquel
        assert not [name for name in sys.modules if name.startswith("marquel.")], sys.modules
        ticker = marquel.PSXTicker("ogdc")
        assert ticker.symbol == "OGDC" and marquel.Ticker is marquel.PSXTicker
        assert marquel.ticker.PSXTicker is marquel.PSXTicker
        assert "marquel.endpoints.approved_roll" not in sys.modules and "marquel.market" not in sys.modules
        assert marquel.market.get_indices is marquel.get_indices
    """)


def test_one_module_loads_without_the_others(run_python):
    run_python("""
        import sys
        from marquel.core import utils
        assert utils.normalize_symbol("hblxd") == "HBL"
        assert "marquel.ticker" not in sys.modules and "marquel.endpoints.timeseries" not in sys.modules
    """)


def test_a_module_whose_imported_name_is_missing_fails_to_load(run_python):
    run_python("""
        import marquel.core.utils as utils
        del utils.normalize_symbol
        try:
            import marquel.ticker
        except ImportError as error:
            cause = error.__cause__ or error  # the extension's initialisation wraps it
            assert isinstance(cause, ImportError) and cause.name == "marquel.core.utils"
            assert str(cause).startswith("cannot import name 'normalize_symbol' from 'marquel.core.utils' (")
        else:
            raise AssertionError("loaded")
    """)


@pytest.mark.parametrize("name", OVERVIEW_NAMES + MARKET_NAMES + ["Ticker", "get_snapshot"])
def test_the_root_gives_the_public_names(name):
    module = importlib.import_module(marquel._PUBLIC[name])
    assert getattr(marquel, name) is getattr(module, name)


def test_dir_lists_the_public_names_and_the_subpackages():
    names = dir(marquel)
    assert set(marquel.__all__) <= set(names) and set(SUBPACKAGES) <= set(names)
    assert "__version__" in names and names == sorted(names)
    assert "importlib" not in names and "import_module" not in names
    assert not [name for name in names if name.startswith("_") and not name.startswith("__")]


def test_subpackages_load_on_first_use():
    assert marquel.endpoints.snapshot.get_snapshot is marquel.get_snapshot
    with pytest.raises(AttributeError, match="^module 'marquel' has no attribute 'nothing'$"):
        marquel.nothing


@pytest.mark.parametrize("package, module", [("core", "fetchers"), ("endpoints", "quote_sheet"),
                                             ("analysis", "stats"), ("format", "tables")])
def test_a_subpackage_loads_its_modules_on_first_use(run_python, package, module):
    run_python(f"""
        import sys
        import marquel
        package = marquel.{package}
        assert "{module}" in dir(package)
        assert not [name for name in sys.modules if name.startswith("marquel.{package}.")], sys.modules
        assert package.{module} is sys.modules["marquel.{package}.{module}"]
        try:
            package.nothing
        except AttributeError as error:
            assert str(error) == "module 'marquel.{package}' has no attribute 'nothing'", error
        else:
            raise AssertionError("found")
    """)


# ---------------------------------------------------------------- type stubs


def stub_of(name):
    module = importlib.import_module(name)
    path = Path(module.__file__)
    return module, ast.parse(path.with_name(name.rsplit(".", 1)[1] + ".pyi").read_text(encoding="utf-8"))


def stub_functions(body):
    """name -> the stub's defs of that name: one, or its @overloads."""
    functions = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node)
    return functions


def stub_parameters(node):
    """(name, default) of each parameter of a stub def in order, None where it has no default."""
    args = node.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    named = [(arg.arg, default) for arg, default in zip(args.args, defaults)]
    named += [(args.vararg.arg, None)] if args.vararg else []
    named += [(arg.arg, None if default is None else ast.literal_eval(default))
              for arg, default in zip(args.kwonlyargs, args.kw_defaults)]
    return named + ([(args.kwarg.arg, None)] if args.kwarg else [])


def runtime_parameters(function):
    return [(p.name, None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(function).parameters.values()]


def is_overloaded(nodes):
    return all([ast.unparse(d) for d in node.decorator_list] == ["overload"] for node in nodes)


def agrees_with_runtime(nodes, function):
    """A single def has the run-time parameters and defaults; each @overload has
    their names in order and, where it keeps a default, the run-time one."""
    runtime = runtime_parameters(function)
    if len(nodes) == 1:
        return stub_parameters(nodes[0]) == runtime
    for node in nodes:
        params = stub_parameters(node)
        if not is_overloaded([node]) or len(params) != len(runtime):
            return False
        if any(name != expected or default not in (None, runtime_default)
               for (name, default), (expected, runtime_default) in zip(params, runtime)):
            return False
    return True


def test_the_package_is_typed():
    assert (Path(marquel.__file__).parent / "py.typed").exists()
    assert len(MODULES) >= 25


@pytest.mark.parametrize("name", MODULES)
def test_every_public_function_has_its_stub(name):
    module, stub = stub_of(name)
    functions = stub_functions(stub.body)
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for attr, value in vars(module).items():
        if attr.startswith("_") or getattr(value, "__module__", None) != name:
            continue
        if inspect.isclass(value):
            assert attr in classes or any(isinstance(n, ast.Assign) and n.targets[0].id == attr
                                          for n in stub.body), attr
        elif callable(value):
            assert attr in functions, f"{name}.{attr} has no stub"
            assert agrees_with_runtime(functions[attr], value), attr
            if "format" in inspect.signature(value).parameters and attr not in FORMAT_KEEPS_THE_TYPE:
                assert is_overloaded(functions[attr]), f"{name}.{attr}: format chooses the result's type"


def test_the_ticker_stub_gives_the_class_with_its_annotations():
    _, stub = stub_of("marquel.ticker")
    (ticker,) = [node for node in stub.body if isinstance(node, ast.ClassDef)]
    members = stub_functions(ticker.body)
    assert list(members) == ["__init__", "_find_symbol_in_quote_sheet", "info", "history", "sector", "intraday",
                             "dividends", "fast_info", "get_historical", "orderbook", "order_book",
                             "announcements", "quote_sheet", "quotesheet", "snapshot", "constituents"]
    (history,) = members["history"]
    history.body = [ast.Expr(ast.Constant(...))]  # the docstring aside
    assert ast.unparse(history) == (
        "def history(self, period: str='1y', interval: str='1d', to_csv: Optional[str]=None) -> pd.DataFrame:\n"
        "    ...")
    assert [ast.unparse(d) for d in members["info"][0].decorator_list] == ["property"]
    assert ast.unparse(members["info"][0].returns) == "Dict[str, Any]"
    assert ast.unparse(members["dividends"][0].returns) == "Optional[pd.DataFrame]"
    assert "symbol: str" in [ast.unparse(node) for node in ticker.body]
    from marquel.ticker import PSXTicker
    for attr, nodes in members.items():
        assert agrees_with_runtime(nodes, getattr(PSXTicker, attr) if attr not in ("info", "fast_info", "snapshot")
                                   else getattr(PSXTicker, attr).fget), attr
    assert "Ticker = PSXTicker" in [ast.unparse(n) for n in stub.body]


def stubs():
    """module name -> its stub, for every stub shipped, the packages' __init__.pyi included."""
    root = Path(marquel.__file__).parent
    found = {}
    for path in sorted(root.rglob("*.pyi")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        found[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    return found


STUBS = stubs()


@pytest.mark.parametrize("name", STUBS)
def test_a_stub_exports_what_its_module_exports(name):
    stub = ast.parse(STUBS[name].read_text(encoding="utf-8"))
    exported = [ast.literal_eval(node.value) for node in stub.body
                if isinstance(node, ast.Assign) and [ast.unparse(target) for target in node.targets] == ["__all__"]]
    runtime = getattr(importlib.import_module(name), "__all__", None)
    assert exported == ([] if runtime is None else [runtime])
    if runtime is not None:
        namespace = {}
        exec(f"from {name} import *", namespace)
        assert sorted(namespace.keys() - {"__builtins__"}) == sorted(runtime)


def test_the_root_stub_names_every_lazy_name():
    stub = ast.parse((Path(marquel.__file__).parent / "__init__.pyi").read_text(encoding="utf-8"))
    imported = {alias.asname for node in stub.body if isinstance(node, ast.ImportFrom) for alias in node.names}
    assert imported == set(marquel._PUBLIC) | set(SUBPACKAGES)
