"""Value classes: constructors, properties, float32 storage, integer ranges,
reference semantics of record-typed properties, and to_euler_degrees."""

from __future__ import annotations

import gc
import math
import struct
import weakref

import pytest

from support import MISSING_BUS


def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


VECTOR_FIELDS = {
    "Vector3": ["x", "y", "z"],
    "Quaternion": ["w", "x", "y", "z"],
}

# class, field, in range, out of range (low, high)
INTEGER_FIELDS = [
    ("CalibrationStatus", "sys", 0, 255, -1, 256),
    ("CalibrationStatus", "gyro", 0, 255, -1, 256),
    ("CalibrationStatus", "accel", 0, 255, -1, 256),
    ("CalibrationStatus", "mag", 0, 255, -1, 256),
    ("Diagnostics", "write_failures", 0, 2**32 - 1, -1, 2**32),
    ("Diagnostics", "read_failures", 0, 2**32 - 1, -1, 2**32),
    ("Diagnostics", "reconnect_attempts", 0, 2**32 - 1, -1, 2**32),
    ("AllData", "temp", -128, 127, -129, 128),
]

RECORD_FIELDS = [
    ("RawSensorData", "accel", "Vector3"),
    ("RawSensorData", "mag", "Vector3"),
    ("RawSensorData", "gyro", "Vector3"),
    ("AllData", "accel", "Vector3"),
    ("AllData", "mag", "Vector3"),
    ("AllData", "gyro", "Vector3"),
    ("AllData", "euler", "Vector3"),
    ("AllData", "linear_accel", "Vector3"),
    ("AllData", "gravity", "Vector3"),
    ("AllData", "quat", "Quaternion"),
]


class TestConstructors:
    def test_vector3_default_is_zero(self, velorin):
        v = velorin.Vector3()
        assert (v.x, v.y, v.z) == (0.0, 0.0, 0.0)

    def test_quaternion_default_is_identity(self, velorin):
        q = velorin.Quaternion()
        assert (q.w, q.x, q.y, q.z) == (1.0, 0.0, 0.0, 0.0)

    @pytest.mark.parametrize("args, kwargs, expected", [
        ((1, 2, 3), {}, (1.0, 2.0, 3.0)),
        ((), {"z": -4.5}, (0.0, 0.0, -4.5)),
        ((0.5,), {"y": 2}, (0.5, 2.0, 0.0)),
    ])
    def test_vector3_arguments(self, velorin, args, kwargs, expected):
        v = velorin.Vector3(*args, **kwargs)
        assert (v.x, v.y, v.z) == expected

    @pytest.mark.parametrize("args, kwargs, expected", [
        ((0.5, 0.5, 0.5, 0.5), {}, (0.5, 0.5, 0.5, 0.5)),
        ((), {"x": 1.0, "w": 0.0}, (0.0, 1.0, 0.0, 0.0)),
    ])
    def test_quaternion_arguments(self, velorin, args, kwargs, expected):
        q = velorin.Quaternion(*args, **kwargs)
        assert (q.w, q.x, q.y, q.z) == expected

    def test_all_data_default(self, velorin):
        a = velorin.AllData()
        for name in ("accel", "mag", "gyro", "euler", "linear_accel", "gravity"):
            v = getattr(a, name)
            assert (v.x, v.y, v.z) == (0.0, 0.0, 0.0), name
        assert (a.quat.w, a.quat.x, a.quat.y, a.quat.z) == (1.0, 0.0, 0.0, 0.0)
        assert a.temp == 0

    @pytest.mark.parametrize("name", ["CalibrationStatus", "Diagnostics", "RawSensorData"])
    def test_classes_without_constructor(self, velorin, name):
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(velorin, name)()

    @pytest.mark.parametrize("call", [
        lambda v: v.Vector3("1"),
        lambda v: v.Vector3(None),
        lambda v: v.Vector3(1, 2, 3, 4),
        lambda v: v.Vector3(q=1),
        lambda v: v.Quaternion(w="x"),
        lambda v: v.AllData(1),
    ])
    def test_bad_arguments(self, velorin, call):
        with pytest.raises(TypeError):
            call(velorin)

    def test_integer_and_index_objects_are_floats(self, velorin):
        class Index:
            def __index__(self):
                return 7
        v = velorin.Vector3(Index(), True, 2**24 + 1)
        assert (v.x, v.y, v.z) == (7.0, 1.0, float(2**24))


class TestFloatFields:
    @pytest.mark.parametrize("cls", ["Vector3", "Quaternion"])
    @pytest.mark.parametrize("value", [0.1, -1e-7, 1e20, 3.4e38, -0.0, 123456.789])
    def test_stored_as_float32(self, velorin, cls, value):
        obj = getattr(velorin, cls)()
        for field in VECTOR_FIELDS[cls]:
            setattr(obj, field, value)
            got = getattr(obj, field)
            assert got == f32(value)
            assert math.copysign(1.0, got) == math.copysign(1.0, value)

    def test_constructor_rounds_to_float32(self, velorin):
        assert velorin.Vector3(x=0.1).x == 0.10000000149011612

    def test_overflow_becomes_infinity(self, velorin):
        v = velorin.Vector3(1e300)
        assert v.x == math.inf

    def test_nan_is_kept(self, velorin):
        v = velorin.Vector3(math.nan)
        assert math.isnan(v.x)

    def test_float_fields_reject_text(self, velorin):
        v = velorin.Vector3()
        with pytest.raises(TypeError):
            v.x = "1.0"

    def test_no_dynamic_attributes(self, velorin):
        v = velorin.Vector3()
        with pytest.raises(AttributeError):
            v.w = 1.0
        with pytest.raises(AttributeError):
            velorin.AllData().speed = 1.0


class TestIntegerFields:
    @pytest.mark.parametrize("cls, field, low, high, below, above", INTEGER_FIELDS)
    def test_range(self, velorin, chip_records, cls, field, low, high, below, above):
        obj = chip_records(cls)
        for good in (low, high):
            setattr(obj, field, good)
            assert getattr(obj, field) == good
            assert type(getattr(obj, field)) is int
        for bad in (below, above, 1.0, "1", None):
            with pytest.raises(TypeError):
                setattr(obj, field, bad)
        assert getattr(obj, field) == high

    def test_is_fully_calibrated(self, velorin, chip_records):
        status = chip_records("CalibrationStatus")
        for name in ("sys", "gyro", "accel", "mag"):
            setattr(status, name, 3)
        assert status.is_fully_calibrated() is True
        for name in ("sys", "gyro", "accel", "mag"):
            for level in (0, 1, 2, 4, 255):
                setattr(status, name, level)
                assert status.is_fully_calibrated() is False, (name, level)
            setattr(status, name, 3)
        assert status.is_fully_calibrated() is True


@pytest.fixture
def chip_records(velorin, request):
    """Instances of every value class; those without constructor come from a
    BNO055 (on the virtual chip where one is needed)."""
    def build(name):
        if name == "Diagnostics":
            return velorin.BNO055(0x28, MISSING_BUS).get_diagnostics()
        if name in ("CalibrationStatus", "RawSensorData"):
            chip = request.getfixturevalue("chip")
            dev = velorin.BNO055(0x28, chip.path)
            value = (dev.get_calibration_status() if name == "CalibrationStatus"
                     else dev.get_raw_sensor_data())
            assert value is not None
            return value
        return getattr(velorin, name)()
    return build


class TestRecordFields:
    @pytest.mark.parametrize("cls, field, field_cls", RECORD_FIELDS)
    def test_property_is_a_view_into_the_parent(self, velorin, chip_records, cls, field,
                                                 field_cls):
        parent = chip_records(cls)
        view = getattr(parent, field)
        assert type(view) is getattr(velorin, field_cls)
        view.x = 2.5
        assert getattr(parent, field).x == 2.5
        getattr(parent, field).y = -1.25
        assert view.y == -1.25

    @pytest.mark.parametrize("cls, field, field_cls", RECORD_FIELDS)
    def test_setter_copies_the_assigned_object(self, velorin, chip_records, cls, field,
                                               field_cls):
        parent = chip_records(cls)
        value = getattr(velorin, field_cls)(x=7.0)
        setattr(parent, field, value)
        assert getattr(parent, field).x == 7.0
        value.x = 8.0
        assert getattr(parent, field).x == 7.0

    @pytest.mark.parametrize("cls, field, field_cls", RECORD_FIELDS)
    def test_view_keeps_the_parent_alive(self, velorin, chip_records, cls, field, field_cls):
        parent = chip_records(cls)
        getattr(parent, field).z = 3.0
        watcher = weakref.ref(parent)
        view = getattr(parent, field)
        del parent
        gc.collect()
        assert watcher() is not None
        assert view.z == 3.0
        view.z = 4.0
        assert getattr(watcher(), field).z == 4.0
        del view
        gc.collect()
        assert watcher() is None

    def test_setter_rejects_other_types(self, velorin):
        a = velorin.AllData()
        with pytest.raises(TypeError):
            a.accel = velorin.Quaternion()
        with pytest.raises(TypeError):
            a.quat = velorin.Vector3()
        with pytest.raises(TypeError):
            a.accel = (1.0, 2.0, 3.0)
        with pytest.raises(TypeError):
            a.accel = None

    def test_records_compare_by_identity(self, velorin):
        # Only Vector3 and Quaternion compare by value (TestSequences).
        a, b = velorin.AllData(), velorin.AllData()
        assert a != b
        assert a == a
        assert hash(a) != hash(b)


# class, constructor arguments, components in order
SEQUENCES = [
    ("Vector3", (1.5, -2.0, 3.25), (1.5, -2.0, 3.25)),
    ("Quaternion", (0.5, -0.25, 0.125, 1.0), (0.5, -0.25, 0.125, 1.0)),
    ("Quaternion", (), (1.0, 0.0, 0.0, 0.0)),  # w first
]


class TestSequences:
    @pytest.mark.parametrize("cls, args, items", SEQUENCES)
    def test_unpacks_and_converts(self, velorin, cls, args, items):
        v = getattr(velorin, cls)(*args)
        *unpacked, = v
        assert tuple(unpacked) == items
        assert tuple(v) == items
        assert list(v) == list(items)
        assert len(v) == len(items)
        assert [v[i] for i in range(len(items))] == list(items)
        assert [v[-i] for i in range(1, len(items) + 1)] == list(reversed(items))
        assert all(type(c) is float for c in v)

    def test_unpacking_a_reading(self, velorin):
        data = velorin.AllData()
        data.accel = velorin.Vector3(0.0, 0.5, 9.81)
        x, y, z = data.accel
        assert (x, y, z) == (0.0, 0.5, f32(9.81))
        w, qx, qy, qz = data.quat
        assert (w, qx, qy, qz) == (1.0, 0.0, 0.0, 0.0)

    @pytest.mark.parametrize("cls, size", [("Vector3", 3), ("Quaternion", 4)])
    def test_index_out_of_range(self, velorin, cls, size):
        v = getattr(velorin, cls)()
        for index in (size, -size - 1, 2**40):
            with pytest.raises(IndexError, match=f"{cls} index out of range"):
                v[index]
        with pytest.raises(TypeError):
            v["x"]
        with pytest.raises(ValueError):
            x, y = v

    def test_iteration_is_a_snapshot(self, velorin):
        v = velorin.Vector3(1, 2, 3)
        it = iter(v)
        v.x = 9
        assert list(it) == [1.0, 2.0, 3.0]
        assert tuple(v) == (9.0, 2.0, 3.0)

    def test_equality(self, velorin):
        V, Q = velorin.Vector3, velorin.Quaternion
        assert V(1, 2, 3) == V(1, 2, 3)
        assert not (V(1, 2, 3) != V(1, 2, 3))
        assert V(1, 2, 3) != V(1, 2, 4)
        assert Q() == Q(1, 0, 0, 0)
        assert Q(1, 0, 0, 0) != Q(0, 1, 0, 0)
        assert V(0.1, 0, 0) == V(f32(0.1), 0, 0)  # both stored as float32
        assert V(-0.0, 0, 0) == V(0.0, 0, 0)
        nan = V(math.nan, 0, 0)
        assert nan != nan  # components compare as floats
        # Other types are not equal, not even a tuple of the same numbers.
        assert V(1, 2, 3) != (1.0, 2.0, 3.0)
        assert V(0, 0, 0) != Q(0, 0, 0, 0)
        assert V() != None  # noqa: E711
        assert V(1, 2, 3) in [V(0, 0, 0), V(1, 2, 3)]

    @pytest.mark.parametrize("cls", ["Vector3", "Quaternion"])
    def test_not_hashable(self, velorin, cls):
        with pytest.raises(TypeError, match="unhashable"):
            hash(getattr(velorin, cls)())

    @pytest.mark.parametrize("cls, args, items", SEQUENCES)
    def test_numpy_asarray(self, velorin, cls, args, items):
        numpy = pytest.importorskip("numpy")
        array = numpy.asarray(getattr(velorin, cls)(*args))
        assert array.shape == (len(items),)
        assert array.dtype == numpy.float64
        assert array.tolist() == list(items)


class TestToEulerDegrees:
    @pytest.mark.parametrize("q, expected", [
        ((1.0, 0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
        ((math.cos(math.radians(45)), 0.0, 0.0, -math.sin(math.radians(45))), (0.0, 0.0, 270.0)),
        ((math.cos(math.radians(15)), 0.0, 0.0, -math.sin(math.radians(15))), (0.0, 0.0, 330.0)),
        ((math.cos(math.radians(15)), 0.0, math.sin(math.radians(15)), 0.0), (0.0, 30.0, 0.0)),
        ((math.cos(math.radians(15)), math.sin(math.radians(15)), 0.0, 0.0), (30.0, 0.0, 0.0)),
        ((1.0, 0.0, 1.0, 0.0), (180.0, 90.0, 180.0)),
    ])
    def test_angles(self, velorin, q, expected):
        v = velorin.to_euler_degrees(velorin.Quaternion(*q))
        assert type(v) is velorin.Vector3
        assert (v.x, v.y, v.z) == pytest.approx(expected, abs=1e-3)

    def test_pitch_limit_is_exact(self, velorin):
        assert velorin.to_euler_degrees(velorin.Quaternion(1.0, 0.0, 1.0, 0.0)).y == 90.0
        assert velorin.to_euler_degrees(velorin.Quaternion(1.0, 0.0, -1.0, 0.0)).y == -90.0

    def test_keyword_and_new_object(self, velorin):
        q = velorin.Quaternion()
        a = velorin.to_euler_degrees(q=q)
        b = velorin.to_euler_degrees(q)
        assert a is not b
        a.x = 5.0
        assert b.x == 0.0

    def test_nan_passes_through(self, velorin):
        v = velorin.to_euler_degrees(velorin.Quaternion(math.nan, 0.0, 0.0, 0.0))
        assert math.isnan(v.x) and math.isnan(v.z)

    @pytest.mark.parametrize("arg", [None, (1.0, 0.0, 0.0, 0.0), 1.0])
    def test_wrong_argument(self, velorin, arg):
        with pytest.raises(TypeError):
            velorin.to_euler_degrees(arg)

    def test_vector_is_not_a_quaternion(self, velorin):
        with pytest.raises(TypeError):
            velorin.to_euler_degrees(velorin.Vector3())
