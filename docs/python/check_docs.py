"""Checks the Python module against its type stub, for the reference.

    python check_docs.py DIR    (DIR holds the built module and velorin.pyi)

- The public names agree: those of the stub's __all__ and classes exist in the
  module, and the module has no public name the stub lacks.
- Every public name is documented: a module function, a class and each of its
  methods and properties has a docstring, in the module (help() shows it) or
  in the stub; a property without one (a record's field) is named in its
  class's docstring. An enumeration's members are documented by their class.
  When the module and the stub both carry a docstring, they agree.
- The signatures agree: the parameter names pybind11 writes into each
  function's docstring are those of the stub's definition (of one of its
  overloads).

Prints each disagreement and exits 1 when there is one.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import re
import sys
from pathlib import Path

# What every pybind11 enumeration has, documented by Python itself.
ENUM_MEMBERS = {"name", "value"}


def is_public(name: str) -> bool:
    return not name.startswith("_")


def own_doc(obj: object) -> str:
    """The docstring without pybind11's signature lines."""
    doc = inspect.getdoc(obj) or ""
    if doc.startswith("Overloaded function."):
        return ""   # the overloads' own lines follow; see overload_docs
    # pybind11 appends an enumeration's members to its docstring.
    doc = re.split(r"(?m)^Members:$", doc)[0]
    lines = doc.splitlines()
    if lines and re.match(r"^([A-Za-z_][\w.]*)?\(.*\)( -> .*)?$", lines[0]):
        lines = lines[1:]
    return "\n".join(lines).strip()


def runtime_signatures(obj: object) -> list[tuple[str, ...]]:
    """Parameter names of each signature pybind11 wrote into the docstring."""
    doc = getattr(obj, "__doc__", None) or ""
    sigs = []
    for line in doc.splitlines():
        m = re.match(r"^(?:\d+\. )?[A-Za-z_]\w*\((.*)\)(?: -> .*)?$", line.strip())
        if not m:
            continue
        names, depth, current = [], 0, ""
        for ch in m.group(1) + ",":
            if ch in "([{<":
                depth += 1
            elif ch in ")]}>":
                depth -= 1
            if ch == "," and depth == 0:
                name = current.split(":")[0].split("=")[0].strip()
                if name and name not in ("*", "/"):
                    names.append(name.lstrip("*"))
                current = ""
            else:
                current += ch
        sigs.append(tuple(names))
    return sigs


def stub_params(fn: ast.FunctionDef) -> tuple[str, ...]:
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args]
    if a.vararg:
        names.append(a.vararg.arg)
    names += [p.arg for p in a.kwonlyargs]
    if a.kwarg:
        names.append(a.kwarg.arg)
    return tuple(names)


def normalise(text: str) -> str:
    return " ".join(text.split())


class Stub:
    """The stub's classes and functions, with their docstrings."""

    def __init__(self, path: Path):
        tree = ast.parse(path.read_text(), str(path))
        self.all: list[str] = []
        self.functions: dict[str, list[ast.FunctionDef]] = {}
        self.classes: dict[str, ast.ClassDef] = {}
        self.names: set[str] = set()
        for node in tree.body:
            if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets
            ):
                self.all = [e.value for e in node.value.elts]
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                self.names.add(node.target.id)
            elif isinstance(node, ast.Assign):
                self.names.update(t.id for t in node.targets if isinstance(t, ast.Name))
            elif isinstance(node, ast.FunctionDef):
                self.functions.setdefault(node.name, []).append(node)
                self.names.add(node.name)
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
                self.names.add(node.name)

    @staticmethod
    def members(cls: ast.ClassDef) -> tuple[dict[str, list[ast.FunctionDef]], set[str]]:
        """A class's methods and properties (by name), and its other names."""
        functions: dict[str, list[ast.FunctionDef]] = {}
        others: set[str] = set()
        for node in cls.body:
            if isinstance(node, ast.FunctionDef):
                functions.setdefault(node.name, []).append(node)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                others.add(node.target.id)
            elif isinstance(node, ast.Assign):
                others.update(t.id for t in node.targets if isinstance(t, ast.Name))
        return functions, others


def main() -> int:
    directory = Path(sys.argv[1]).resolve()
    sys.path.insert(0, str(directory))
    module = importlib.import_module("velorin")
    stub = Stub(directory / "velorin.pyi")
    problems: list[str] = []

    def check_doc(where: str, runtime_doc: str, stub_node: ast.AST | None) -> None:
        stub_doc = (ast.get_docstring(stub_node) or "").strip() if stub_node is not None else ""
        if not runtime_doc and not stub_doc:
            problems.append(f"{where}: not documented (neither in the module nor in the stub)")
        elif runtime_doc and stub_doc and normalise(runtime_doc) != normalise(stub_doc):
            problems.append(f"{where}: the module's docstring and the stub's differ")

    def check_signature(where: str, obj: object, defs: list[ast.FunctionDef], method: bool) -> None:
        runtime = runtime_signatures(obj)
        if not runtime:
            return   # not a pybind11 function (a property, or Python's own)
        stubbed = {stub_params(d) for d in defs}
        for sig in runtime:
            if method and sig and sig[0] != "self":
                sig = ("self",) + sig
            if sig not in stubbed:
                problems.append(f"{where}: the module's parameters {sig} are in no stub signature "
                                f"({', '.join(map(str, sorted(stubbed)))})")

    exported = set(stub.all)
    runtime_public = {n for n in dir(module) if is_public(n)}
    for name in sorted(exported - runtime_public):
        problems.append(f"velorin.{name}: in the stub's __all__, not in the module")
    for name in sorted(runtime_public - exported - stub.names):
        problems.append(f"velorin.{name}: in the module, not in the stub")

    for name, defs in sorted(stub.functions.items()):
        if not is_public(name):
            continue
        obj = getattr(module, name, None)
        if obj is None:
            problems.append(f"velorin.{name}(): in the stub, not in the module")
            continue
        check_doc(f"velorin.{name}()", own_doc(obj), defs[0])
        check_signature(f"velorin.{name}()", obj, defs, method=False)

    for cname, cnode in sorted(stub.classes.items()):
        if not is_public(cname):
            continue
        cls = getattr(module, cname, None)
        if cls is None:
            problems.append(f"velorin.{cname}: class in the stub, not in the module")
            continue
        check_doc(f"velorin.{cname}", own_doc(cls) if cls.__doc__ else "", cnode)
        functions, others = Stub.members(cnode)
        is_enum = hasattr(cls, "__members__")
        runtime_members = {n for n in vars(cls) if is_public(n)}
        for n in sorted(runtime_members - set(functions) - others):
            problems.append(f"velorin.{cname}.{n}: in the module, not in the stub")
        for mname, defs in sorted(functions.items()):
            if not is_public(mname) and mname != "__init__":
                continue
            if is_enum and mname in ENUM_MEMBERS | {"__init__"}:
                continue
            where = f"velorin.{cname}.{mname}"
            if mname not in vars(cls) and not hasattr(cls, mname):
                problems.append(f"{where}: in the stub, not in the module")
                continue
            attr = inspect.getattr_static(cls, mname)
            target = attr.fget if isinstance(attr, property) else attr
            if isinstance(target, (staticmethod, classmethod)):
                target = target.__func__
            is_property = any(
                isinstance(d, ast.Name) and d.id == "property" for fn in defs for d in fn.decorator_list
            )
            if mname == "__init__":
                # The constructor is documented by its class; its parameters still count.
                check_signature(where, target, defs, method=True)
                continue
            runtime_doc = own_doc(attr) if isinstance(attr, property) else own_doc(target)
            if is_property and not runtime_doc and not ast.get_docstring(defs[0]):
                # A record's field: documented when its class's docstring names it.
                class_doc = (own_doc(cls) if cls.__doc__ else "") + " " + (ast.get_docstring(cnode) or "")
                if not re.search(rf"\b{re.escape(mname)}\b", class_doc):
                    problems.append(f"{where}: not documented (no docstring, and the class's does not name it)")
                continue
            check_doc(where, runtime_doc, defs[0])
            if not is_property:
                check_signature(where, target, defs, method=not isinstance(
                    inspect.getattr_static(cls, mname), staticmethod))

    for p in problems:
        print(p)
    print(f"check_docs: {len(problems)} problems in the module velorin and its stub "
          f"({len(stub.all)} exported names, {len(stub.classes)} classes)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
