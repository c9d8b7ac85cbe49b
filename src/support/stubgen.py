"""Writes the type stubs of marquel's extension modules.

    python stubgen.py MODULES_ROOT PACKAGE_SOURCE

MODULES_ROOT holds the built modules laid out as the package
(MODULES_ROOT/marquel/core/fetchers.<suffix>, ...); each module's stub is
written beside it (marquel/core/fetchers.pyi), and marquel/__init__.pyi for
the package root, whose lazy names are read from PACKAGE_SOURCE/__init__.py.

A stub comes from what the module declares (__mq_declarations__, kept by the
support library from the very parameter tables that check the arguments and
give the run-time signatures): its functions and classes with their annotations
(where a parameter's default is None, it takes None), the names it imports
(re-exported), and besides those its constants, exception classes and any other
public function of its own. Where the module declares what a call gives beyond
its result annotation (__mq_stub_results__, see support/declarations.hpp: None
that the annotation leaves out, or one result per value of a parameter such as
format), the stub says that, with an @overload per value.

The build runs this in its own environment, which has no pandas, requests and
so on: a third-party package that cannot be imported is replaced by a
stand-in, since loading a module only binds such names and the declarations
are plain texts.
"""

import ast
import importlib
import importlib.abc
import importlib.machinery
import inspect
import math
import re
import sys
import types
from pathlib import Path
from typing import NamedTuple, Optional

PACKAGE = "marquel"
TYPING_NAMES = ("Any", "Callable", "Dict", "Iterable", "List", "Literal", "Optional", "Tuple", "Union",
                "overload")
CONSTANT_TYPES = (str, int, float, bool, bytes, dict, list, tuple, set, frozenset)


# ---------------------------------------------------------------- loading the built modules


class StandIn:
    """Any attribute, call, item or iteration of a package that is not installed."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return StandIn(f"{self._name}.{name}")

    def __call__(self, *args, **kwargs):
        return StandIn(f"{self._name}()")

    def __getitem__(self, key):
        return StandIn(f"{self._name}[]")

    def __iter__(self):
        return iter(())

    def __repr__(self):
        return f"<stand-in {self._name}>"


class StandInModule(types.ModuleType):
    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return StandIn(f"{self.__name__}.{name}")


class StandInFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Last on sys.meta_path: stands in for a module outside the package that no
    other finder can find, when a marquel module asks for it. An import made by
    another package's own code (pandas looking for an optional package) is left
    to fail as it would anywhere."""

    def find_spec(self, name, path=None, target=None):
        if name == PACKAGE or name.startswith(PACKAGE + ".") or not self._asked_by_marquel():
            return None
        return importlib.machinery.ModuleSpec(name, self, is_package=True)

    @staticmethod
    def _asked_by_marquel():
        # A marquel module is C code without frames of its own: above the import
        # machinery's frames comes either this script (loading a marquel module)
        # or the Python code that made the import.
        frame = sys._getframe(2)
        while frame is not None:
            module = frame.f_globals.get("__name__", "")
            if module == __name__:
                return True
            if module != "importlib" and not module.startswith("importlib."):
                return False
            frame = frame.f_back
        return False

    def create_module(self, spec):
        module = StandInModule(spec.name)
        module.__path__ = []
        return module

    def exec_module(self, module):
        pass


def extension_modules(root):
    """(module name, path) of every extension module under root/marquel that this
    interpreter loads: modules built in place for another Python version sit beside
    them (indicators.cpython-311-x86_64-linux-gnu.so, which the plain ".so" suffix
    would take for a module named "indicators.cpython-311-x86_64-linux-gnu")."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    found = []
    for path in sorted((root / PACKAGE).rglob("*")):
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix is None or "." in path.name[: -len(suffix)] or not path.is_file():
            continue
        relative = path.relative_to(root)
        name = ".".join([*relative.parts[:-1], path.name[: -len(suffix)]])
        found.append((name, path))
    return found


def prepare_packages(root, names):
    """Package objects whose __path__ is under root only, so the modules load from
    there and never from elsewhere on sys.path."""
    for name in sorted({n.rsplit(".", 1)[0] for n in names} | {PACKAGE}):
        parts = name.split(".")
        for depth in range(1, len(parts) + 1):
            package = ".".join(parts[:depth])
            if package not in sys.modules:
                module = types.ModuleType(package)
                module.__path__ = [str(root.joinpath(*parts[:depth]))]
                sys.modules[package] = module


# ---------------------------------------------------------------- annotations


def stub_annotation(text):
    """An annotation text as the stub writes it: the builtin any, which some
    declarations write for Any, as Any."""
    return re.sub(r"(?<![\w.])any(?!\w)", "Any", text)


def admits_none(text):
    """Whether the annotation text already takes None: None, Any, object,
    Optional[...], or a Union or X | Y with one of these in it (quoted or not)."""
    return node_admits_none(ast.parse(text, mode="eval").body)


def node_admits_none(node):
    if isinstance(node, ast.Constant):
        return node.value is None or (isinstance(node.value, str) and admits_none(node.value))
    if isinstance(node, ast.Name):
        return node.id in ("None", "Any", "object")
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return node_admits_none(node.left) or node_admits_none(node.right)
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
        if node.value.id == "Optional":
            return True
        if node.value.id == "Union":
            members = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            return any(node_admits_none(member) for member in members)
    return False


# ---------------------------------------------------------------- writing stubs


REQUIRED = object()  # the default of a parameter that has none


class Param(NamedTuple):
    """A parameter as a stub writes it; annotation None where it has none."""

    name: str
    annotation: Optional[str]
    default: object = REQUIRED

    def __str__(self):
        text = f"{self.name}: {self.annotation}" if self.annotation else self.name
        if self.default is REQUIRED:
            return text
        return text + (f" = {literal(self.default)}" if self.annotation else f"={literal(self.default)}")


def literal(value):
    if value is None or isinstance(value, (bool, int, str)):
        return repr(value)
    if isinstance(value, float) and math.isfinite(value):
        return repr(value)
    return "..."


def stub_parameters(declared):
    """The declared (name, annotation[, default]) parameters as the stub writes
    them: a parameter whose default is None takes None (Optional[...])."""
    params = []
    for name, annotation, *default in declared:
        if annotation:
            annotation = stub_annotation(annotation)
            if default and default[0] is None and not admits_none(annotation):
                annotation = f"Optional[{annotation}]"
        params.append(Param(name, annotation, *default))
    return params


def parameters(params, keyword_only_from=None):
    texts = [str(param) for param in params]
    if keyword_only_from is not None:
        texts.insert(keyword_only_from, "*")
    return ", ".join(texts)


def returns(result):
    """The result annotation of a stub line; none where none is declared."""
    return f" -> {stub_annotation(result)}" if result else ""


def case_parameters(params, parameter, value, values):
    """The parameter lists of the overload for the case where `parameter` is
    the text `value`, annotated Literal[value]; value None: any text but
    `values`, those of the other cases, as declared. It keeps its default where
    its case covers that, else it must be given."""
    at = [param.name for param in params].index(parameter)
    chosen = params[at]
    if value is not None:
        chosen = chosen._replace(annotation=f"Literal[{value!r}]")
    covers_default = chosen.default == value if value is not None else chosen.default not in values
    if covers_default:
        return [parameters([*params[:at], chosen, *params[at + 1:]])]
    return required_parameters(params, at, chosen._replace(default=REQUIRED))


def required_parameters(params, at, chosen):
    """The parameter lists with `chosen`, which has no default, at `at`: after a
    parameter with a default it can be given only by keyword, or with all the
    parameters before it, which makes two lists."""
    before, after = params[:at], params[at + 1:]
    if all(param.default is REQUIRED for param in before):
        return [parameters([*before, chosen, *after])]
    all_given = [param._replace(default=REQUIRED) for param in before]
    return [parameters([*all_given, chosen, *after]), parameters([*before, chosen, *after], keyword_only_from=at)]


def overload_lines(name, params, parameter, cases, indent):
    """An @overload per case of the stub's result. A Literal is also a str: the
    overlap of a Literal case with the last case, for any other text, is meant."""
    if parameter not in [param.name for param in params]:
        raise SystemExit(f"stubgen: {name} has no parameter {parameter} to choose its result")
    values = [value for value, _ in cases if value is not None]
    lines = []
    for value, result in cases:
        comment = "" if value is None else "  # type: ignore[overload-overlap]"
        for variant in case_parameters(params, parameter, value, values):
            lines += [f"{indent}@overload", f"{indent}def {name}({variant}){returns(result)}: ...{comment}"]
    return lines


def function_lines(record, indent="", stub_result=None):
    """The stub lines of a "def" or "property" record; stub_result, the
    (parameter, cases) that the module declares for it (see
    support/declarations.hpp), says its result in place of the declared one."""
    kind, name = record[0], record[1]
    parameter, cases = stub_result or (None, ())
    if parameter is not None:
        return overload_lines(name, stub_parameters(record[2]), parameter, cases, indent)
    result = cases[0][1] if cases else record[2] if kind == "property" else record[3]
    if kind == "property":
        return [f"{indent}@property", f"{indent}def {name}(self){returns(result)}: ..."]
    return [f"{indent}def {name}({parameters(stub_parameters(record[2]))}){returns(result)}: ..."]


def class_lines(record, stub_results):
    _, name, bases, members = record
    bases = [b for b in bases if b != "object"]
    lines = [f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"]
    for member in members:
        if member[0] == "attribute":
            lines.append(f"    {member[1]}: {stub_annotation(member[2])}")
        else:
            lines += function_lines(member, "    ", stub_results.pop(f"{name}.{member[1]}", None))
    return lines if members else lines + ["    ..."]


def signature_lines(name, function):
    """A public function that the module declares without the table (its text
    signature only)."""
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return [f"def {name}(*args: Any, **kwargs: Any) -> Any: ..."]
    params = []
    for param in signature.parameters.values():
        text = str(param.replace(annotation=inspect.Parameter.empty))
        params.append(text if param.default is inspect.Parameter.empty else
                      f"{param.name}={literal(param.default)}")
    return [f"def {name}({', '.join(params)}) -> Any: ..."]


def base_name(base, module_name):
    if base.__module__ == "builtins":
        return base.__qualname__
    if base.__module__ == module_name:
        return base.__qualname__
    return f"{base.__module__}.{base.__qualname__}"


def module_stub(module):
    name = module.__name__
    final = {}  # name -> the last record that bound it: what the module holds
    for record in getattr(module, "__mq_declarations__", []):
        bound = record[2] if record[0] == "import" else record[1]
        final.pop(bound, None)
        final[bound] = record
    imports = {}  # source module -> names, in order
    for record in final.values():
        if record[0] == "import":
            imports.setdefault(record[1], []).append(record[2])
    declared = {n: r for n, r in final.items() if r[0] != "import"}
    stub_results = dict(getattr(module, "__mq_stub_results__", {}))

    body, classes = [], {}
    for attr, record in declared.items():
        if record[0] == "class":
            body += class_lines(record, stub_results)
            classes[id(getattr(module, attr, None))] = attr
        else:
            body += function_lines(record, stub_result=stub_results.pop(attr, None))
    if stub_results:
        raise SystemExit(f"stubgen: {name} declares the stub results of {', '.join(stub_results)}, "
                         "which it does not declare")
    for attr, value in vars(module).items():
        if attr.startswith("__") or attr in final:
            continue
        if isinstance(value, type) and id(value) in classes:
            body.append(f"{attr} = {classes[id(value)]}")
        elif isinstance(value, type) and value.__module__ == name:
            bases = ", ".join(base_name(b, name) for b in value.__bases__ if b is not object)
            body.append(f"class {attr}({bases}): ..." if bases else f"class {attr}: ...")
            classes[id(value)] = attr
        elif callable(value) and getattr(value, "__module__", None) == name and not attr.startswith("_"):
            body += signature_lines(attr, value)
        elif type(value) in CONSTANT_TYPES and not attr.startswith("_"):
            body.append(f"{attr}: {type(value).__name__}")

    text = "\n".join(body)
    used = set(re.findall(r"\b(" + "|".join(TYPING_NAMES) + r")\b", text))
    typing_names = [t for t in TYPING_NAMES if t in used]
    typing_names += [n for n in imports.pop("typing", []) if n not in typing_names]
    header = [f'"""Type stub of {name}, written by the build from the module\'s declarations."""', ""]
    if typing_names:
        header.append(f"from typing import {', '.join(typing_names)}")
    if re.search(r"\bpd\.", text):
        header.append("import pandas as pd")
    for attr, value in vars(module).items():  # other modules that annotations name: requests.Response
        if attr != "pd" and isinstance(value, types.ModuleType) and re.search(rf"\b{attr}\.", text):
            header.append(f"import {value.__name__}" + ("" if value.__name__ == attr else f" as {attr}"))
    for source, names in imports.items():  # what the module offers from others, re-exported
        header.append(f"from {source} import {', '.join(f'{n} as {n}' for n in names)}")
    return "\n".join(header + ["", *body, ""])


def package_stub(source):
    """marquel/__init__.pyi: the lazily loaded public names and the subpackages."""
    tree = ast.parse((source / "__init__.py").read_text(encoding="utf-8"))
    literals = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            try:
                literals[node.targets[0].id] = ast.literal_eval(node.value)
            except ValueError:
                pass
    lines = ['"""Type stub of the marquel package root, written by the build."""', ""]
    for sub in literals.get("_SUBPACKAGES", ()):
        lines.append(f"from . import {sub} as {sub}")
    public = literals.get("_PUBLIC", {})
    for attr, module in sorted(public.items(), key=lambda item: (item[1], item[0])):
        lines.append(f"from {module} import {attr} as {attr}")
    lines += ["", "__version__: str", "__all__: list[str]", ""]
    return "\n".join(lines)


def main(argv):
    root, source = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    modules = extension_modules(root)
    if not modules:
        raise SystemExit(f"stubgen: no extension modules under {root / PACKAGE}")
    prepare_packages(root, [name for name, _ in modules])
    sys.meta_path.append(StandInFinder())
    for name, path in modules:
        try:
            module = importlib.import_module(name)
        except Exception as error:
            raise SystemExit(f"stubgen: {name} does not load here: {type(error).__name__}: {error}")
        stub = module_stub(module)
        ast.parse(stub)
        target = path.with_name(name.rsplit(".", 1)[1] + ".pyi")
        if not target.exists() or target.read_text(encoding="utf-8") != stub:
            target.write_text(stub, encoding="utf-8")
    (root / PACKAGE / "__init__.pyi").write_text(package_stub(source), encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv)
