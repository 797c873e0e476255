"""help() and the stub say the same: every public name of the module has a
docstring, the stub's docstrings are the module's, and the stub declares
every member the module has."""

from __future__ import annotations

import ast
import importlib.util
import pydoc

import pytest

from support import SOURCE_DIR

STUB = SOURCE_DIR / "python" / "velorin.pyi"


@pytest.fixture(scope="module")
def stubdocs():
    found = importlib.util.spec_from_file_location("stubdocs", SOURCE_DIR / "python" / "stubdocs.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def public_members(cls):
    return {name for name in vars(cls) if not name.startswith("_") and name not in ("name", "value")}


def test_every_class_and_every_bno055_member_has_a_docstring(velorin, stubdocs):
    classes = [obj for name, obj in vars(velorin).items() if isinstance(obj, type) and not name.startswith("_")]
    assert [c.__name__ for c in classes if not stubdocs.module_doc(c)] == []
    undocumented = [name for name in public_members(velorin.BNO055)
                    if not stubdocs.module_doc(vars(velorin.BNO055)[name])]
    assert undocumented == []


def test_help_names_the_units(velorin):
    text = pydoc.render_doc(velorin.BNO055, renderer=pydoc.plaintext)
    assert "Euler angles in radians (x roll, y pitch, z heading)" in text
    for unit in ("m/s²", "µT", "rad/s", "°C"):
        assert unit in text


def test_the_stub_carries_the_modules_docstrings(velorin, stubdocs):
    text = STUB.read_text()
    assert stubdocs.synced(text, velorin) == text, "run python/stubdocs.py after changing a docstring"


def test_the_stub_declares_every_member(velorin):
    tree = ast.parse(STUB.read_text())
    declared = {node.name: {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
                for node in tree.body if isinstance(node, ast.ClassDef)}
    for name, obj in vars(velorin).items():
        if isinstance(obj, type) and not name.startswith("_"):
            assert name in declared, name
            missing = public_members(obj) - declared[name]
            # Enumeration members are declared as class variables.
            missing -= set(getattr(obj, "__members__", {}))
            assert missing == set(), f"{name}: {sorted(missing)}"
