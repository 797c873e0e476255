"""The module object: import, docstring, registration, exported symbols, the
interpreter-version guard and the type stub."""

from __future__ import annotations

import ast
import inspect
import pathlib
import shutil
import subprocess
import sys

import pytest

from support import run_python

EXPECTED_NAMES = {
    # enumerations and their exported members
    "OpMode", "AxisMapConfig", "AxisMapSign", "LogLevel", "ErrorCode", "InterruptSource",
    "AccelRange", "AccelBandwidth", "AccelPowerMode", "GyroRange", "GyroBandwidth", "GyroPowerMode",
    "MagRate", "MagOperationMode", "MagPowerMode",
    "Config", "AccOnly", "MagOnly", "GyroOnly", "AccMag", "AccGyro", "MagGyro", "AMG",
    "IMUPlus", "Compass", "M4G", "NDOF_FMC_Off", "NDOF",
    "P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7",
    # classes
    "Vector3", "Quaternion", "CalibrationStatus", "Diagnostics", "ErrorInfo", "RawSensorData", "AllData",
    "InterruptEvent", "SystemStatus", "SelfTestResult", "ChipIdentity", "AccelSettings", "GyroSettings",
    "MagSettings",
    "BNO055",
    # the sample stream
    "SampleStream", "StreamSample", "StreamStats",
    # functions
    "to_euler_degrees",
}

BNO055_METHODS = [
    "begin", "reset", "attach", "attach_or_begin", "last_error", "set_mode", "get_mode", "set_ext_crystal_use", "set_axis_remap",
    "set_axis_sign", "get_accelerometer", "get_magnetometer", "get_gyroscope",
    "get_euler_angles", "get_linear_acceleration", "get_gravity", "get_quaternion",
    "get_temperature", "get_raw_sensor_data", "get_all_data", "get_calibration_status",
    "get_diagnostics", "save_calibration_file", "load_calibration_file",
    "enable_auto_calibration", "disable_auto_calibration", "get_sensor_offsets",
    "set_sensor_offsets", "enter_suspend_mode", "enter_normal_mode", "start_async_reading",
    "stop_async_reading", "start_raw_async_reading", "stop_raw_async_reading",
    "start_interrupt_driven_reading", "stop_interrupt_driven_reading",
    "configure_accel_any_motion", "configure_accel_no_motion", "configure_accel_high_g",
    "configure_gyro_any_motion", "configure_gyro_high_rate", "enable_interrupt", "disable_interrupt",
    "enabled_interrupts", "routed_interrupts", "read_interrupt_status", "clear_interrupt_latch",
    "start_interrupt_event_reading", "get_system_status", "get_identity", "get_self_test_result",
    "run_self_test", "set_accel_settings", "set_gyro_settings", "set_mag_settings", "get_accel_settings",
    "get_gyro_settings", "get_mag_settings", "sensor_settings_in_force", "output_rate",
    "set_logger", "use_python_logging", "use_standard_error", "close",
]
# The common readings also as read-only properties.
BNO055_READINGS = ["accelerometer", "magnetometer", "gyroscope", "euler", "linear_acceleration", "gravity",
                   "quaternion", "temperature"]
# Beside them, the sample stream's start.
STREAM_METHODS = ["samples"]


def public_names(module) -> set[str]:
    return {n for n in vars(module) if not n.startswith("_")}


class TestModuleObject:
    def test_docstring(self, velorin):
        assert velorin.__doc__.startswith("velorin: the Bosch BNO055 9-axis orientation sensor on Linux")

    def test_public_names(self, velorin):
        assert public_names(velorin) == EXPECTED_NAMES

    def test_module_level_placements_are_axis_map_sign_members(self, velorin):
        for i in range(8):
            assert getattr(velorin, f"P{i}") is getattr(velorin.AxisMapSign, f"P{i}")

    def test_module_level_modes_are_op_mode_members(self, velorin):
        for name in velorin.OpMode.__members__:
            assert getattr(velorin, name) is getattr(velorin.OpMode, name)

    def test_bno055_methods(self, velorin):
        own = [n for n, v in vars(velorin.BNO055).items()
               if not n.startswith("_") and callable(v)]
        assert sorted(own) == sorted(BNO055_METHODS + STREAM_METHODS)
        assert len(BNO055_METHODS) == 64
        readings = [n for n, v in vars(velorin.BNO055).items() if isinstance(v, property)]
        assert set(BNO055_READINGS) <= set(readings)

    def test_signatures_name_registered_types(self, velorin):
        # Types registered before BNO055 show by their Python names.
        assert "mode: velorin.OpMode = <OpMode.NDOF: 12>" in velorin.BNO055.begin.__doc__
        assert "-> velorin.Vector3 | None" in velorin.BNO055.get_accelerometer.__doc__
        assert "-> velorin.AllData | None" in velorin.BNO055.get_all_data.__doc__
        assert velorin.to_euler_degrees.__doc__.startswith(
            "to_euler_degrees(q: velorin.Quaternion) -> velorin.Vector3")

    def test_reimport_gives_the_same_module(self, velorin):
        import importlib

        assert importlib.import_module("velorin") is velorin
        assert sys.modules["velorin"] is velorin

    def test_import_in_a_fresh_interpreter(self):
        result = run_python("import velorin; print(velorin.BNO055.__name__)")
        assert result.returncode == 0, result.stderr
        assert result.stdout == "BNO055\n"

    def test_subinterpreters_are_refused(self):
        # The module declares that it does not support subinterpreters.
        code = """
            import _interpreters
            interp = _interpreters.create()
            try:
                err = _interpreters.run_string(interp, "import velorin")
            finally:
                _interpreters.destroy(interp)
            print(err.type.__name__ if err else "imported")
            print(err.msg if err else "")
        """
        result = run_python(code)
        if "No module named '_interpreters'" in result.stderr:
            pytest.skip("this interpreter has no _interpreters module")
        assert result.returncode == 0, result.stderr
        kind, message = result.stdout.splitlines()[:2]
        assert kind == "ImportError"
        assert "velorin" in message and "subinterpreter" in message


class TestSymbols:
    def test_only_the_init_entry_is_exported(self, module_file):
        nm = shutil.which("nm")
        if nm is None:
            pytest.skip("nm is not installed")
        out = subprocess.run([nm, "-D", "--defined-only", str(module_file)],
                             capture_output=True, text=True, check=True).stdout
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert names == ["PyInit_velorin"]

    def test_driver_symbols_are_not_visible(self, module_file):
        nm = shutil.which("nm")
        if nm is None:
            pytest.skip("nm is not installed")
        out = subprocess.run([nm, "-D", "-C", str(module_file)],
                             capture_output=True, text=True, check=True).stdout
        assert "velorin::" not in out
        assert "bno055_" not in out


def _other_interpreters() -> list[str]:
    """Interpreters other than 3.13 that reach the module's init entry."""
    found = []
    candidates = ["python3.12", "python3.11", "python3.14"]
    pyenv = pathlib.Path("/root/.pyenv/versions")
    for name in candidates:
        path = shutil.which(name)
        if path:
            found.append(path)
        if pyenv.is_dir():
            found += [str(p) for p in sorted(pyenv.glob(f"*/bin/{name}"))]
    return list(dict.fromkeys(found))


def _version_of(python: str) -> str | None:
    try:
        out = subprocess.run([python, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    return out.stdout.strip() if out.returncode == 0 else None


class TestVersionGuard:
    def test_other_interpreter_gets_import_error(self, module_file, tmp_path):
        others = [(p, v) for p in _other_interpreters() if (v := _version_of(p))]
        others = [(p, v) for p, v in others if not v.startswith("3.13")]
        if not others:
            pytest.skip("no Python interpreter other than 3.13 is installed")
        python, version = others[0]
        # A plain name that any CPython on Linux accepts as an extension module.
        shutil.copy(module_file, tmp_path / "velorin.so")
        result = subprocess.run(
            [python, "-c", "import velorin"], cwd=tmp_path, capture_output=True, text=True,
            timeout=60, env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(tmp_path)})
        assert result.returncode != 0
        last = result.stderr.strip().splitlines()[-1]
        assert last == (
            "ImportError: Python version mismatch: module was compiled for Python 3.13, "
            f"but the interpreter version is incompatible: {version}.")


# --- the type stub --------------------------------------------------------


def _stub_path(module_file: pathlib.Path) -> pathlib.Path:
    return module_file.with_name("velorin.pyi")


def _stub_tree(module_file) -> ast.Module:
    path = _stub_path(module_file)
    assert path.exists(), f"no stub beside the module: {path}"
    return ast.parse(path.read_text(), filename=str(path))


def _stub_top_level(tree: ast.Module) -> dict[str, ast.AST]:
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = node
    return {n: v for n, v in names.items() if not n.startswith("_")}


def _stub_class_members(node: ast.ClassDef) -> set[str]:
    members = set()
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            members.add(item.name)
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members.add(item.target.id)
    return {m for m in members if not m.startswith("_")}


def _module_class_members(cls) -> set[str]:
    return {n for n in vars(cls) if not n.startswith("_")}


def _signature_parameters(signature: str) -> list[str]:
    """Parameter names of a pybind11 signature line such as ``f(self: T, x: int = 0) -> R``."""
    inner = signature[signature.index("(") + 1:signature.rindex(") ->")]
    names, depth, current = [], 0, ""
    for ch in inner + ",":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            names.append(current.split(":")[0].strip())
            current = ""
        else:
            current += ch
    return [n for n in names if n]


class TestStub:
    def test_stub_is_installed_beside_the_module(self, module_file):
        source = pathlib.Path(__file__).resolve().parents[2] / "python" / "velorin.pyi"
        assert _stub_path(module_file).read_text() == source.read_text()

    def test_top_level_names_match(self, velorin, module_file):
        assert set(_stub_top_level(_stub_tree(module_file))) == public_names(velorin)

    def test_all_lists_every_public_name(self, velorin, module_file):
        tree = _stub_tree(module_file)
        (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign)
                       and any(isinstance(t, ast.Name) and t.id == "__all__" for t in n.targets)]
        assert sorted(ast.literal_eval(all_node.value)) == sorted(public_names(velorin))

    def test_class_members_match(self, velorin, module_file):
        top = _stub_top_level(_stub_tree(module_file))
        classes = [n for n, v in vars(velorin).items() if inspect.isclass(v)]
        assert classes
        for name in classes:
            node = top[name]
            assert isinstance(node, ast.ClassDef), name
            assert _stub_class_members(node) == _module_class_members(getattr(velorin, name)), name

    def test_method_parameters_match(self, velorin, module_file):
        # pybind11 writes each signature as the first docstring line.
        top = _stub_top_level(_stub_tree(module_file))
        checked = 0
        for cls_name in ("Vector3", "Quaternion", "AllData", "BNO055"):
            cls = getattr(velorin, cls_name)
            for item in top[cls_name].body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                if item.name.startswith("__") and item.name != "__init__":
                    continue
                if any(isinstance(d, ast.Attribute) and d.attr == "setter"
                       or isinstance(d, ast.Name) and d.id == "property"
                       for d in item.decorator_list):
                    continue
                stub_params = [a.arg for a in item.args.args][1:]
                first = getattr(cls, item.name).__doc__.splitlines()[0]
                runtime_params = _signature_parameters(first)[1:]
                assert stub_params == runtime_params, f"{cls_name}.{item.name}"
                checked += 1
        assert checked >= 33

    def test_function_parameters_match(self, velorin, module_file):
        top = _stub_top_level(_stub_tree(module_file))
        node = top["to_euler_degrees"]
        assert [a.arg for a in node.args.args] == ["q"]
        assert velorin.to_euler_degrees.__doc__.startswith("to_euler_degrees(q: ")


# --- the version ----------------------------------------------------------

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def _cmake_project_version(text: str) -> str:
    import re

    match = re.search(r"^project\(velorin\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    assert match, "no project(velorin VERSION ...) in CMakeLists.txt"
    return match.group(1)


def _wheel_metadata(source: pathlib.Path, out: pathlib.Path) -> dict[str, str]:
    """The wheel's METADATA as scikit-build-core writes it for `source`
    (the metadata hook of the build backend; no compilation)."""
    code = ("import scikit_build_core.build as b, sys; "
            "print(b.prepare_metadata_for_build_wheel(sys.argv[1]))")
    result = subprocess.run([sys.executable, "-c", code, str(out)], cwd=source,
                            capture_output=True, text=True, timeout=120)
    if "No module named 'scikit_build_core'" in result.stderr:
        pytest.skip("scikit-build-core is not installed")
    assert result.returncode == 0, result.stderr
    dist_info = result.stdout.strip().splitlines()[-1]
    fields = {}
    for line in (out / dist_info / "METADATA").read_text().splitlines():
        if not line:
            break
        key, _, value = line.partition(": ")
        fields.setdefault(key, value)
    return fields


class TestVersion:
    def test_module_version_is_the_cmake_project_version(self, velorin):
        expected = _cmake_project_version((SOURCE_DIR / "CMakeLists.txt").read_text())
        assert velorin.__version__ == expected
        assert isinstance(velorin.__version__, str)

    def test_wheel_metadata_agrees(self, velorin, tmp_path):
        fields = _wheel_metadata(SOURCE_DIR, tmp_path)
        assert fields["Name"] == "velorin"
        assert fields["Version"] == velorin.__version__

    def test_wheel_version_follows_cmake(self, tmp_path):
        # The version is written once: changing it in CMakeLists.txt changes
        # the wheel's metadata, with nothing else to edit.
        source = tmp_path / "src"
        source.mkdir()
        for name in ("pyproject.toml", "README.md"):
            shutil.copy(SOURCE_DIR / name, source / name)
        text = (SOURCE_DIR / "CMakeLists.txt").read_text()
        old = _cmake_project_version(text)
        (source / "CMakeLists.txt").write_text(
            text.replace(f"project(velorin VERSION {old}", "project(velorin VERSION 7.8.9", 1))
        (tmp_path / "out").mkdir()
        assert _wheel_metadata(source, tmp_path / "out")["Version"] == "7.8.9"
