"""The docstrings of velorin.pyi are the module's own: this writes them into
the stub from the built module, so that help() and an editor's hints say the
same thing. Run it after changing a docstring in the bindings:

    PYTHONPATH=build/python .venv/bin/python python/stubdocs.py          # rewrite python/velorin.pyi
    PYTHONPATH=build/python .venv/bin/python python/stubdocs.py --check  # exit 1 if it differs

The signatures and types in the stub stay as written by hand.
"""

from __future__ import annotations

import ast
import pathlib
import sys
import types

STUB = pathlib.Path(__file__).with_name("velorin.pyi")


def module_doc(obj: object) -> str | None:
    """The docstring help() shows for obj, without what pybind11 adds: the
    signature line of a function and the member list of an enumeration."""
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return None
    lines = doc.strip("\n").split("\n")
    name = getattr(obj, "__name__", None)
    # The signature line: "name(...) -> T", or "(...) -> T" for a function
    # attached under another name than it was made with.
    if lines and ((name and lines[0].startswith(name + "(")) or (lines[0].startswith("(") and ") -> " in lines[0])):
        lines = lines[1:]
    if isinstance(obj, type) and "Members:" in (line.strip() for line in lines):
        lines = lines[:[line.strip() for line in lines].index("Members:")]
    text = "\n".join(lines).strip()
    return text or None


def _is_setter(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter") for d in node.decorator_list)


def documented(tree: ast.Module, module: types.ModuleType):
    """(stub node, module object) for every class, function, method and
    property of the stub that the module has; dunder methods left out."""
    yield tree, module
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and hasattr(module, node.name):
            yield node, getattr(module, node.name)
        elif isinstance(node, ast.ClassDef) and hasattr(module, node.name):
            cls = getattr(module, node.name)
            yield node, cls
            for member in node.body:
                if (isinstance(member, ast.FunctionDef) and not member.name.startswith("__")
                        and not _is_setter(member) and member.name in vars(cls)):
                    yield member, vars(cls)[member.name]


def _docstring_lines(doc: str, indent: str) -> list[str]:
    doc = doc.replace("\\", "\\\\")
    lines = doc.split("\n")
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    out = [f'{indent}"""{lines[0]}']
    out += [f"{indent}{line}" if line else "" for line in lines[1:]]
    out.append(f'{indent}"""')
    return out


def synced(text: str, module: types.ModuleType) -> str:
    """The stub text with every docstring the module's."""
    lines = text.split("\n")
    tree = ast.parse(text)
    edits = []  # (first line index, last line index, replacement lines), 0-based, inclusive
    for node, obj in documented(tree, module):
        want = module_doc(obj)
        body = node.body
        has_doc = (isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant)
                   and isinstance(body[0].value.value, str))
        indent = "" if isinstance(node, ast.Module) else " " * (node.col_offset + 4)
        if has_doc:
            first, last = body[0].lineno - 1, body[0].end_lineno - 1
            replacement = _docstring_lines(want, indent) if want else []
            if not want and len(body) == 1:
                replacement = [f"{indent}..."]
            elif not want and isinstance(node, ast.ClassDef) and not lines[last + 1].strip():
                last += 1  # the blank line after it
            edits.append((first, last, replacement))
        elif want:
            header_end = body[0].lineno - 1
            if isinstance(node, ast.FunctionDef) and lines[header_end].rstrip().endswith(": ..."):
                # def f(...) -> T: ...   becomes   def f(...) -> T:  and its docstring
                header = lines[header_end].rstrip()[:-len(" ...")]
                edits.append((header_end, header_end, [header, *_docstring_lines(want, indent)]))
            else:
                # The docstring goes before the first statement of the body
                # (before its decorators).
                at = min([body[0].lineno] + [d.lineno for d in getattr(body[0], "decorator_list", [])]) - 1
                extra = [""] if isinstance(node, ast.ClassDef) else []
                edits.append((at, at - 1, [*_docstring_lines(want, indent), *extra]))
    for first, last, replacement in sorted(edits, key=lambda e: e[0], reverse=True):
        lines[first:last + 1] = replacement
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    import velorin

    text = STUB.read_text()
    new = synced(text, velorin)
    if "--check" in argv:
        if new != text:
            print(f"{STUB}: its docstrings differ from the module's; run python/stubdocs.py", file=sys.stderr)
            return 1
        return 0
    if new != text:
        STUB.write_text(new)
        print(f"rewrote the docstrings of {STUB}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
