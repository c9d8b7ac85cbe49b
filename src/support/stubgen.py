"""Writes the type stubs of marquel's extension modules.

    python stubgen.py MODULES_ROOT PACKAGE_SOURCE

MODULES_ROOT holds the built modules laid out as the package
(MODULES_ROOT/marquel/core/fetchers.<suffix>, ...); each module's stub is
written beside it (marquel/core/fetchers.pyi), and an __init__.pyi for each
package (marquel/__init__.pyi, marquel/core/__init__.pyi, ...) from what its
__init__.py under PACKAGE_SOURCE defines when it runs: its modules, which load
on first use, and for the root the names it takes from them (_PUBLIC).
A module or package that has an __all__ has it in its stub as the same list,
so that a checker binds what a star import binds.

A stub comes from what the module declares (__mq_declarations__, kept by the
support library from the very parameter tables that check the arguments and
give the run-time signatures): its functions and classes with their annotations
(where a parameter's default is None, it takes None) and docstrings, the names
it imports (re-exported), and besides those its constants (typed by what they
hold), settings (a private number or text such as _MIN_REQUEST_INTERVAL),
exception classes and any other public function of its own. Where the module
declares what a call gives or takes beyond its annotations (see
support/declarations.hpp: __mq_stub_results__, None that the annotation leaves
out or one result per value of a parameter such as format;
__mq_stub_parameters__, a parameter's type spelt out; __mq_stub_settings__,
a setting that takes more than its default's type), the stub says that, with
an @overload per value. A function that takes a price frame or a dict of them
(Union[X, Dict[str, X]]) and gives Union[R, Dict[str, R]] gets an @overload for
each: R for one frame, Dict[str, R] for the dict.

The build runs this in its own environment, which has no pandas, requests and
so on: a third-party package that cannot be imported is replaced by a
stand-in, since loading a module only binds such names and the declarations
are plain texts.
"""

import ast
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import inspect
import math
import re
import sys
import types
from pathlib import Path
from typing import NamedTuple, Optional

PACKAGE = "marquel"
TYPING_NAMES = ("Any", "Callable", "Dict", "FrozenSet", "Iterable", "List", "Literal", "Optional", "Set", "Tuple",
                "TypeVar", "Union", "overload")
CONSTANT_TYPES = (str, int, float, bool, bytes, dict, list, tuple, set, frozenset)
SETTING_TYPES = (str, int, float, bool)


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


def load_packages(root, source, names):
    """The names of the packages of the modules `names`, each loaded from its
    __init__.py under source but with its __path__ under root only, so the
    modules load from there and never from elsewhere on sys.path."""
    packages = sorted({".".join(n.split(".")[:depth]) for n in names for depth in range(1, n.count(".") + 1)})
    for package in packages:
        parts = package.split(".")
        spec = importlib.util.spec_from_file_location(package, source.joinpath(*parts[1:], "__init__.py"),
                                                      submodule_search_locations=[str(root.joinpath(*parts))])
        module = importlib.util.module_from_spec(spec)
        sys.modules[package] = module
        spec.loader.exec_module(module)
    return packages


# ---------------------------------------------------------------- annotations


def stub_annotation(text):
    """An annotation text as the stub writes it: the builtin any, which some
    declarations write for Any, as Any."""
    return re.sub(r"(?<![\w.])any(?!\w)", "Any", text)


def expression(text):
    """The expression node of an annotation text; a quoted one is read inside."""
    node = ast.parse(text, mode="eval").body
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return expression(node.value)
    return node


def admits_none(text):
    """Whether the annotation text already takes None: None, Any, object,
    Optional[...], or a Union or X | Y with one of these in it (quoted or not)."""
    return any(member is None or (isinstance(member, ast.Name) and member.id in ("Any", "object"))
               for member in union_members(expression(text)))


def union_members(node):
    """The members of a Union, Optional or X | Y annotation node (one member
    for any other); None stands for the None type."""
    if isinstance(node, ast.Constant):
        if node.value is None:
            return [None]
        if isinstance(node.value, str):
            return union_members(expression(node.value))
    if isinstance(node, ast.Name) and node.id == "None":
        return [None]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return union_members(node.left) + union_members(node.right)
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
        items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if node.value.id == "Optional":
            return union_members(items[0]) + [None]
        if node.value.id == "Union":
            return [member for item in items for member in union_members(item)]
    return [node]


def union_of(texts):
    """One annotation for whatever any of the annotation texts allows: their
    members once each, in order, Optional where one takes None, Any where one
    is Any."""
    members, optional = [], False
    for text in texts:
        for member in union_members(expression(text)):
            if member is None:
                optional = True
            elif isinstance(member, ast.Name) and member.id == "Any":
                return "Any"
            elif all(ast.dump(member) != ast.dump(known) for known in members):
                members.append(member)
    body = ", ".join(ast.unparse(member) for member in members)
    if len(members) > 1:
        body = f"Union[{body}]"
    return f"Optional[{body}]" if optional else body


def per_symbol_parts(text):
    """(X, Dict[str, X]) as texts for an annotation Union[X, Dict[str, X]]: a
    price frame or a dict of them, and the result of such a call; else None."""
    if not text:
        return None
    node = expression(text)
    if not (isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == "Union"
            and isinstance(node.slice, ast.Tuple) and len(node.slice.elts) == 2):
        return None
    one, mapping = node.slice.elts
    if not (isinstance(mapping, ast.Subscript) and isinstance(mapping.value, ast.Name)
            and mapping.value.id == "Dict" and isinstance(mapping.slice, ast.Tuple)):
        return None
    key, value = mapping.slice.elts
    if not (isinstance(key, ast.Name) and key.id == "str" and ast.dump(value) == ast.dump(one)):
        return None
    return ast.unparse(one), ast.unparse(mapping)


def constant_type(value):
    """The annotation of a module constant, with the types of what it holds."""
    if value is None:
        return "None"
    if isinstance(value, (str, bytes, bool, int, float)):
        return type(value).__name__
    if isinstance(value, dict):
        return f"Dict[{items_type(value.keys())}, {items_type(value.values())}]"
    if isinstance(value, list):
        return f"List[{items_type(value)}]"
    if isinstance(value, tuple):
        return f"Tuple[{items_type(value)}, ...]"
    if isinstance(value, (set, frozenset)):
        return f"{'Set' if isinstance(value, set) else 'FrozenSet'}[{items_type(value)}]"
    return "Any"


def items_type(values):
    types = list(dict.fromkeys(constant_type(value) for value in values))
    if not types:
        return "Any"
    return types[0] if len(types) == 1 else union_of(types)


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


def stub_parameters(declared, refined=None):
    """The declared (name, annotation[, default]) parameters as the stub writes
    them: with the annotations that the module declares for its stub
    (`refined`, {name: annotation}) in place of the declared ones, and a
    parameter whose default is None taking None (Optional[...])."""
    refined = refined or {}
    params = []
    for name, annotation, *default in declared:
        annotation = refined.get(name, annotation)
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


def docstring_lines(doc, indent):
    """The body of a stub definition: its docstring (the lines below the first
    indented as the body, which inspect.cleandoc takes off again), or ... where
    it has none."""
    if not doc:
        return [f"{indent}..."]
    text = doc.replace("\\", "\\\\")
    if '"""' in text or text.endswith('"'):
        text = text.replace('"', '\\"')
    lines = text.split("\n")
    lines = [lines[0]] + [f"{indent}{line}" if line.strip() else "" for line in lines[1:]]
    return [f'{indent}"""{lines[0]}', *lines[1:-1], f'{lines[-1]}"""'] if len(lines) > 1 else [f'{indent}"""{text}"""']


def definition(name, params, result, doc, indent, decorator=None):
    """The lines of one stub def, with its docstring as its body."""
    head = [f"{indent}@{decorator}"] if decorator else []
    return [*head, f"{indent}def {name}({params}){returns(result)}:", *docstring_lines(doc, indent + "    ")]


def case_parameters(params, parameter, value, values):
    """The parameter lists of the overload for the case where `parameter` is
    the text `value`, annotated Literal[value]; value None: any text, as
    declared. It keeps its default where its case covers that, else it must be
    given."""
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


def value_overloads(name, params, parameter, cases, doc, indent):
    """An @overload per value of `parameter` that chooses the result, and a last
    one for a text the checker cannot know, which gives any of the results (the
    pattern of typeshed's open()): a Literal[...] that the call spells out
    gives its own result, and a plain str whose value may be any of them the
    union, which the caller narrows."""
    if parameter not in [param.name for param in params]:
        raise SystemExit(f"stubgen: {name} has no parameter {parameter} to choose its result")
    values = [value for value, _ in cases if value is not None]
    lines = []
    for value, result in cases:
        if value is None:
            result = union_of([case_result for _, case_result in cases])
        for variant in case_parameters(params, parameter, value, values):
            lines += definition(name, variant, result, doc, indent, "overload")
    return lines


def per_symbol_overloads(name, params, result, doc, indent):
    """The per-symbol rule as two overloads, where a parameter is annotated
    Union[X, Dict[str, X]] and the result Union[R, Dict[str, R]]: X gives R,
    a dict of them (keyed by symbol) a dict of results. None for any other."""
    result_parts = per_symbol_parts(result)
    if result_parts is None:
        return None
    for at, param in enumerate(params):
        param_parts = per_symbol_parts(param.annotation)
        if param_parts is not None:
            lines = []
            for annotation, case_result in zip(param_parts, result_parts):
                chosen = [*params[:at], param._replace(annotation=annotation), *params[at + 1:]]
                lines += definition(name, parameters(chosen), case_result, doc, indent, "overload")
            return lines
    return None


def function_lines(record, doc, indent="", stub_result=None, refined=None):
    """The stub lines of a "def" or "property" record; stub_result, the
    (parameter, cases) that the module declares for it (see
    support/declarations.hpp), says its result in place of the declared one,
    and `refined` the annotations of some of its parameters."""
    kind, name = record[0], record[1]
    parameter, cases = stub_result or (None, ())
    if kind == "property":
        result = cases[0][1] if cases else record[2]
        return definition(name, "self", result, doc, indent, "property")
    params = stub_parameters(record[2], refined)
    if parameter is not None:
        return value_overloads(name, params, parameter, cases, doc, indent)
    result = cases[0][1] if cases else record[3]
    if name == "__init__" and not result:
        result = "None"
    return per_symbol_overloads(name, params, result, doc, indent) or \
        definition(name, parameters(params), result, doc, indent)


def class_lines(record, cls, stub_results, stub_parameters_of):
    _, name, bases, members = record
    bases = [b for b in bases if b != "object"]
    lines = [f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"]
    if cls is not None and cls.__doc__:
        lines += docstring_lines(cls.__doc__, "    ")
    for member in members:
        if member[0] == "attribute":
            lines.append(f"    {member[1]}: {stub_annotation(member[2])}")
        else:
            qualified = f"{name}.{member[1]}"
            lines += function_lines(member, member_doc(cls, member[1]), "    ", stub_results.pop(qualified, None),
                                    stub_parameters_of.pop(qualified, None))
    return lines if members or len(lines) > 1 else lines + ["    ..."]


def member_doc(cls, name):
    value = vars(cls).get(name) if cls is not None else None
    return getattr(value, "__doc__", None)


def signature_lines(name, function, stub_result=None, refined=None):
    """A public function that the module declares without the table (its text
    signature only); `refined` and stub_result as for a declared one."""
    if stub_result and stub_result[0] is not None:
        raise SystemExit(f"stubgen: {name} has no declared parameters to choose its result by")
    refined = refined or {}
    result = stub_result[1][0][1] if stub_result else "Any"
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return definition(name, "*args: Any, **kwargs: Any", result, function.__doc__, "")
    params = []
    for param in signature.parameters.values():
        text = str(param.replace(annotation=inspect.Parameter.empty, default=inspect.Parameter.empty))
        if param.name in refined:
            text += f": {refined[param.name]}"
        if param.default is not inspect.Parameter.empty:
            text += f" = {literal(param.default)}" if param.name in refined else f"={literal(param.default)}"
        params.append(text)
    return definition(name, ", ".join(params), result, function.__doc__, "")


def base_name(base, module_name):
    if base.__module__ == "builtins":
        return base.__qualname__
    if base.__module__ == module_name:
        return base.__qualname__
    return f"{base.__module__}.{base.__qualname__}"


def exports(module):
    """The stub lines of the module's __all__, where it has one (a package's
    may come from its __getattr__)."""
    names = getattr(module, "__all__", None)
    if names is None:
        return []
    return ["", "__all__ = [", *(f'    "{name}",' for name in names), "]"]


DOCSTRING = re.compile(r'"""(?:\\.|[^\\])*?"""', re.DOTALL)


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
    stub_parameters_of = dict(getattr(module, "__mq_stub_parameters__", {}))
    stub_settings = dict(getattr(module, "__mq_stub_settings__", {}))

    body, classes = [], {}
    for attr, record in declared.items():
        value = getattr(module, attr, None)
        if record[0] == "class":
            body += class_lines(record, value, stub_results, stub_parameters_of)
            classes[id(value)] = attr
        else:
            body += function_lines(record, getattr(value, "__doc__", None), "", stub_results.pop(attr, None),
                                   stub_parameters_of.pop(attr, None))
    for attr, value in vars(module).items():
        if attr.startswith("__") or attr in final:
            continue
        if isinstance(value, type) and id(value) in classes:
            body.append(f"{attr} = {classes[id(value)]}")
        elif isinstance(value, type) and value.__module__ == name:
            bases = ", ".join(base_name(b, name) for b in value.__bases__ if b is not object)
            body += [f"class {attr}({bases}):" if bases else f"class {attr}:", *docstring_lines(value.__doc__, "    ")]
            classes[id(value)] = attr
        elif callable(value) and getattr(value, "__module__", None) == name and not attr.startswith("_"):
            body += signature_lines(attr, value, stub_results.pop(attr, None), stub_parameters_of.pop(attr, None))
        elif type(value) in CONSTANT_TYPES and (not attr.startswith("_") or type(value) in SETTING_TYPES):
            # A private number or text is a setting that the functions read at
            # call time (_MIN_REQUEST_INTERVAL), which an application may set.
            declared_type = stub_settings.pop(attr, None)
            body.append(f"{attr}: {stub_annotation(declared_type) if declared_type else constant_type(value)}")
    unclaimed = [*stub_results, *stub_parameters_of, *stub_settings]
    if unclaimed:
        raise SystemExit(f"stubgen: {name} declares stub types of {', '.join(unclaimed)}, which it does not declare")

    text = "\n".join(body)
    code = DOCSTRING.sub('""', text)
    used = set(re.findall(r"\b(" + "|".join(TYPING_NAMES) + r")\b", code))
    generic = re.search(r"\b_T\b", code) is not None
    if generic:
        used.add("TypeVar")
    typing_names = [t for t in TYPING_NAMES if t in used]
    typing_names += [n for n in imports.pop("typing", []) if n not in typing_names]
    doc = module.__doc__ or f"The {name} module."
    header = [*docstring_lines(doc, ""), ""]
    if typing_names:
        header.append(f"from typing import {', '.join(typing_names)}")
    if re.search(r"\bpd\.", code):
        header.append("import pandas as pd")
    for attr, value in vars(module).items():  # other modules that annotations name: requests.Response
        if attr != "pd" and isinstance(value, types.ModuleType) and re.search(rf"\b{attr}\.", code):
            header.append(f"import {value.__name__}" + ("" if value.__name__ == attr else f" as {attr}"))
    for source, names in imports.items():  # what the module offers from others, re-exported
        header.append(f"from {source} import {', '.join(f'{n} as {n}' for n in names)}")
    header += exports(module)
    if generic:
        header += ["", '_T = TypeVar("_T")']
    return "\n".join(header + ["", *body, ""])


def package_stub(package, modules):
    """A package's __init__.pyi: its modules, and the names that it takes from
    them (_PUBLIC, {name: module}) and its __version__ where it has them."""
    namespace = vars(package)
    lines = [*docstring_lines(package.__doc__, ""), ""]
    lines += [f"from . import {name} as {name}" for name in modules]
    public = namespace.get("_PUBLIC", {})
    for attr, module in sorted(public.items(), key=lambda item: (item[1], item[0])):
        lines.append(f"from {module} import {attr} as {attr}")
    lines += exports(package)
    if "__version__" in namespace:
        lines += ["", "__version__: str"]
    return "\n".join(lines + [""])


def write(target, stub):
    ast.parse(stub)
    if not target.exists() or target.read_text(encoding="utf-8") != stub:
        target.write_text(stub, encoding="utf-8")


def main(argv):
    root, source = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    modules = extension_modules(root)
    if not modules:
        raise SystemExit(f"stubgen: no extension modules under {root / PACKAGE}")
    names = [name for name, _ in modules]
    packages = load_packages(root, source, names)
    sys.meta_path.append(StandInFinder())
    for name, path in modules:
        try:
            module = importlib.import_module(name)
        except Exception as error:
            raise SystemExit(f"stubgen: {name} does not load here: {type(error).__name__}: {error}")
        write(path.with_name(name.rsplit(".", 1)[1] + ".pyi"), module_stub(module))
    for package in packages:
        children = sorted({name[len(package) + 1:].split(".")[0] for name in names if name.startswith(package + ".")})
        write(root.joinpath(*package.split("."), "__init__.pyi"), package_stub(sys.modules[package], children))


if __name__ == "__main__":
    main(sys.argv)
