"""Python bindings for velorin-linux C++ library"""

import collections.abc
import typing

__all__ = [
    "AMG",
    "AccGyro",
    "AccMag",
    "AccOnly",
    "AllData",
    "AxisMapConfig",
    "AxisMapSign",
    "BNO055",
    "CalibrationStatus",
    "ChipIdentity",
    "Compass",
    "Config",
    "Diagnostics",
    "GyroOnly",
    "IMUPlus",
    "InterruptEvent",
    "InterruptSource",
    "LogLevel",
    "M4G",
    "MagGyro",
    "MagOnly",
    "NDOF",
    "NDOF_FMC_Off",
    "OpMode",
    "P0",
    "P1",
    "P2",
    "P3",
    "P4",
    "P5",
    "P6",
    "P7",
    "Quaternion",
    "RawSensorData",
    "SelfTestResult",
    "SystemStatus",
    "Vector3",
    "to_euler_degrees",
]

__version__: str

_Float: typing.TypeAlias = typing.SupportsFloat | typing.SupportsIndex
_Int: typing.TypeAlias = typing.SupportsInt | typing.SupportsIndex

class OpMode:
    """Operating modes of the chip (OPR_MODE register values)."""

    Config: typing.ClassVar[OpMode]  # value = <OpMode.Config: 0>
    AccOnly: typing.ClassVar[OpMode]  # value = <OpMode.AccOnly: 1>
    MagOnly: typing.ClassVar[OpMode]  # value = <OpMode.MagOnly: 2>
    GyroOnly: typing.ClassVar[OpMode]  # value = <OpMode.GyroOnly: 3>
    AccMag: typing.ClassVar[OpMode]  # value = <OpMode.AccMag: 4>
    AccGyro: typing.ClassVar[OpMode]  # value = <OpMode.AccGyro: 5>
    MagGyro: typing.ClassVar[OpMode]  # value = <OpMode.MagGyro: 6>
    AMG: typing.ClassVar[OpMode]  # value = <OpMode.AMG: 7>
    IMUPlus: typing.ClassVar[OpMode]  # value = <OpMode.IMUPlus: 8>
    Compass: typing.ClassVar[OpMode]  # value = <OpMode.Compass: 9>
    M4G: typing.ClassVar[OpMode]  # value = <OpMode.M4G: 10>
    NDOF_FMC_Off: typing.ClassVar[OpMode]  # value = <OpMode.NDOF_FMC_Off: 11>
    NDOF: typing.ClassVar[OpMode]  # value = <OpMode.NDOF: 12>
    __members__: typing.ClassVar[dict[str, OpMode]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class AxisMapConfig:
    """Axis placements P0..P7 as AXIS_MAP_CONFIG register values."""

    P0: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P0: 33>
    P1: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P1: 36>
    P2: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P1: 36>
    P3: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P0: 33>
    P4: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P1: 36>
    P5: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P0: 33>
    P6: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P0: 33>
    P7: typing.ClassVar[AxisMapConfig]  # value = <AxisMapConfig.P1: 36>
    __members__: typing.ClassVar[dict[str, AxisMapConfig]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class AxisMapSign:
    """Axis placements P0..P7 as AXIS_MAP_SIGN register values."""

    P0: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P0: 4>
    P1: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P1: 0>
    P2: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P2: 6>
    P3: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P3: 2>
    P4: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P4: 3>
    P5: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P5: 1>
    P6: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P6: 7>
    P7: typing.ClassVar[AxisMapSign]  # value = <AxisMapSign.P7: 5>
    __members__: typing.ClassVar[dict[str, AxisMapSign]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class InterruptSource:
    """The chip's interrupt sources; each value is its status bit."""

    GyroAnyMotion: typing.ClassVar[InterruptSource]  # value = <InterruptSource.GyroAnyMotion: 4>
    GyroHighRate: typing.ClassVar[InterruptSource]  # value = <InterruptSource.GyroHighRate: 8>
    AccelHighG: typing.ClassVar[InterruptSource]  # value = <InterruptSource.AccelHighG: 32>
    AccelAnyMotion: typing.ClassVar[InterruptSource]  # value = <InterruptSource.AccelAnyMotion: 64>
    AccelNoMotion: typing.ClassVar[InterruptSource]  # value = <InterruptSource.AccelNoMotion: 128>
    __members__: typing.ClassVar[dict[str, InterruptSource]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class LogLevel:
    """Severity of a log line, as given to a logger set with BNO055.set_logger().

    Not exported: the members are reached as LogLevel.Info and so on.
    """

    Info: typing.ClassVar[LogLevel]  # value = <LogLevel.Info: 1>
    Warning: typing.ClassVar[LogLevel]  # value = <LogLevel.Warning: 2>
    Error: typing.ClassVar[LogLevel]  # value = <LogLevel.Error: 3>
    __members__: typing.ClassVar[dict[str, LogLevel]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

Config: OpMode  # value = <OpMode.Config: 0>
AccOnly: OpMode  # value = <OpMode.AccOnly: 1>
MagOnly: OpMode  # value = <OpMode.MagOnly: 2>
GyroOnly: OpMode  # value = <OpMode.GyroOnly: 3>
AccMag: OpMode  # value = <OpMode.AccMag: 4>
AccGyro: OpMode  # value = <OpMode.AccGyro: 5>
MagGyro: OpMode  # value = <OpMode.MagGyro: 6>
AMG: OpMode  # value = <OpMode.AMG: 7>
IMUPlus: OpMode  # value = <OpMode.IMUPlus: 8>
Compass: OpMode  # value = <OpMode.Compass: 9>
M4G: OpMode  # value = <OpMode.M4G: 10>
NDOF_FMC_Off: OpMode  # value = <OpMode.NDOF_FMC_Off: 11>
NDOF: OpMode  # value = <OpMode.NDOF: 12>
# AxisMapSign is exported last, so the module-level placements are its members.
P0: AxisMapSign  # value = <AxisMapSign.P0: 4>
P1: AxisMapSign  # value = <AxisMapSign.P1: 0>
P2: AxisMapSign  # value = <AxisMapSign.P2: 6>
P3: AxisMapSign  # value = <AxisMapSign.P3: 2>
P4: AxisMapSign  # value = <AxisMapSign.P4: 3>
P5: AxisMapSign  # value = <AxisMapSign.P5: 1>
P6: AxisMapSign  # value = <AxisMapSign.P6: 7>
P7: AxisMapSign  # value = <AxisMapSign.P7: 5>

class Vector3:
    """Three components; units depend on the reading (m/s², µT, rad/s, rad or degrees)."""

    def __init__(self, x: _Float = 0.0, y: _Float = 0.0, z: _Float = 0.0) -> None: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: _Float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: _Float) -> None: ...
    @property
    def z(self) -> float: ...
    @z.setter
    def z(self, value: _Float) -> None: ...
    # A sequence of floats: x, y, z = v; tuple(v); numpy.asarray(v).
    def __len__(self) -> int: ...
    def __getitem__(self, index: typing.SupportsIndex) -> float: ...
    def __iter__(self) -> collections.abc.Iterator[float]: ...
    # Equal when every component is equal; not hashable (the value is mutable).
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

class Quaternion:
    """Orientation quaternion; the default is the identity rotation."""

    def __init__(
        self, w: _Float = 1.0, x: _Float = 0.0, y: _Float = 0.0, z: _Float = 0.0
    ) -> None: ...
    @property
    def w(self) -> float: ...
    @w.setter
    def w(self, value: _Float) -> None: ...
    @property
    def x(self) -> float: ...
    @x.setter
    def x(self, value: _Float) -> None: ...
    @property
    def y(self) -> float: ...
    @y.setter
    def y(self, value: _Float) -> None: ...
    @property
    def z(self) -> float: ...
    @z.setter
    def z(self, value: _Float) -> None: ...
    # A sequence of floats, w first: w, x, y, z = q; tuple(q); numpy.asarray(q).
    def __len__(self) -> int: ...
    def __getitem__(self, index: typing.SupportsIndex) -> float: ...
    def __iter__(self) -> collections.abc.Iterator[float]: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

class CalibrationStatus:
    """Calibration levels 0..3 of the chip; returned by BNO055.get_calibration_status()."""

    @property
    def sys(self) -> int: ...
    @sys.setter
    def sys(self, value: _Int) -> None: ...
    @property
    def gyro(self) -> int: ...
    @gyro.setter
    def gyro(self, value: _Int) -> None: ...
    @property
    def accel(self) -> int: ...
    @accel.setter
    def accel(self, value: _Int) -> None: ...
    @property
    def mag(self) -> int: ...
    @mag.setter
    def mag(self, value: _Int) -> None: ...
    def is_fully_calibrated(self) -> bool: ...

class Diagnostics:
    """Bus failure counters; returned by BNO055.get_diagnostics()."""

    @property
    def write_failures(self) -> int: ...
    @write_failures.setter
    def write_failures(self, value: _Int) -> None: ...
    @property
    def read_failures(self) -> int: ...
    @read_failures.setter
    def read_failures(self, value: _Int) -> None: ...
    @property
    def reconnect_attempts(self) -> int: ...
    @reconnect_attempts.setter
    def reconnect_attempts(self, value: _Int) -> None: ...

class RawSensorData:
    """One burst of the raw sensors: accel (m/s²), mag (µT), gyro (rad/s).

    The properties are views into this record.
    """

    @property
    def accel(self) -> Vector3: ...
    @accel.setter
    def accel(self, value: Vector3) -> None: ...
    @property
    def mag(self) -> Vector3: ...
    @mag.setter
    def mag(self, value: Vector3) -> None: ...
    @property
    def gyro(self) -> Vector3: ...
    @gyro.setter
    def gyro(self, value: Vector3) -> None: ...

class SystemStatus:
    """SYS_STATUS, SYS_ERR and SYS_CLK_STATUS as read together."""

    @property
    def status(self) -> int: ...
    @property
    def error(self) -> int: ...
    @property
    def clock_busy(self) -> bool: ...
    @property
    def status_text(self) -> str: ...
    @property
    def error_text(self) -> str: ...

class SelfTestResult:
    """Which parts passed their self-test."""

    @property
    def bits(self) -> int: ...
    @property
    def accel(self) -> bool: ...
    @property
    def mag(self) -> bool: ...
    @property
    def gyro(self) -> bool: ...
    @property
    def mcu(self) -> bool: ...
    @property
    def passed(self) -> bool: ...

class ChipIdentity:
    """The identity registers: parts and revisions."""

    @property
    def chip_id(self) -> int: ...
    @property
    def accel_id(self) -> int: ...
    @property
    def mag_id(self) -> int: ...
    @property
    def gyro_id(self) -> int: ...
    @property
    def software_revision(self) -> int: ...
    @property
    def bootloader_revision(self) -> int: ...

class InterruptEvent:
    """One edge of the interrupt line: the raw reading and the status byte."""

    @property
    def data(self) -> RawSensorData: ...
    @data.setter
    def data(self, value: RawSensorData) -> None: ...
    @property
    def status(self) -> int: ...
    @status.setter
    def status(self, value: _Int) -> None: ...
    def fired(self, source: InterruptSource) -> bool:
        """True when the source's bit is set in status."""

class AllData:
    """Every output of the chip from one burst read.

    The record-typed properties are views into this record.
    """

    def __init__(self) -> None: ...
    @property
    def accel(self) -> Vector3: ...
    @accel.setter
    def accel(self, value: Vector3) -> None: ...
    @property
    def mag(self) -> Vector3: ...
    @mag.setter
    def mag(self, value: Vector3) -> None: ...
    @property
    def gyro(self) -> Vector3: ...
    @gyro.setter
    def gyro(self, value: Vector3) -> None: ...
    @property
    def euler(self) -> Vector3: ...
    @euler.setter
    def euler(self, value: Vector3) -> None: ...
    @property
    def linear_accel(self) -> Vector3: ...
    @linear_accel.setter
    def linear_accel(self, value: Vector3) -> None: ...
    @property
    def gravity(self) -> Vector3: ...
    @gravity.setter
    def gravity(self, value: Vector3) -> None: ...
    @property
    def quat(self) -> Quaternion: ...
    @quat.setter
    def quat(self, value: Quaternion) -> None: ...
    @property
    def temp(self) -> int: ...
    @temp.setter
    def temp(self, value: _Int) -> None: ...

class BNO055:
    """A BNO055 on an I2C bus device node (address 0x28 by default).

    Every method runs the driver without the interpreter lock: other Python
    threads keep running during bus transfers, retries and waits. A context
    manager: ``with BNO055(...) as dev:`` closes the device on leaving.
    """

    def __init__(self, address: _Int = 40, device: str = "/dev/i2c-1") -> None: ...
    def begin(self, mode: OpMode = OpMode.NDOF) -> bool: ...
    def reset(self) -> bool: ...
    def set_mode(self, mode: OpMode) -> None: ...
    def get_mode(self) -> OpMode:
        """Raises RuntimeError "Failed to get OPR_MODE" when the mode cannot be read."""
    def set_ext_crystal_use(self, use_xtal: bool) -> None: ...
    def set_axis_remap(self, config: AxisMapConfig) -> None:
        """Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will auto-switch."""
    def set_axis_sign(self, sign: AxisMapSign) -> None:
        """Set axis sign remapping (P0-P7 per datasheet Table 3-37)."""
    def get_accelerometer(self) -> Vector3 | None: ...
    def get_magnetometer(self) -> Vector3 | None: ...
    def get_gyroscope(self) -> Vector3 | None: ...
    def get_euler_angles(self) -> Vector3 | None: ...
    def get_linear_acceleration(self) -> Vector3 | None: ...
    def get_gravity(self) -> Vector3 | None: ...
    def get_quaternion(self) -> Quaternion | None: ...
    def get_temperature(self) -> int | None: ...
    def get_raw_sensor_data(self) -> RawSensorData | None: ...
    def get_all_data(self) -> AllData | None:
        """Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C transactions vs reading sensors individually."""
    def get_calibration_status(self) -> CalibrationStatus | None: ...
    def get_diagnostics(self) -> Diagnostics: ...
    def save_calibration_file(self, filepath: str) -> bool: ...
    def load_calibration_file(self, filepath: str) -> bool: ...
    def enable_auto_calibration(self, filepath: str) -> None: ...
    def disable_auto_calibration(self) -> None: ...
    def get_sensor_offsets(self) -> list[int]:
        """The 22 offset bytes; raises RuntimeError "Failed to get sensor offsets" on failure."""
    def set_sensor_offsets(self, data: collections.abc.Sequence[_Int]) -> None:
        """Exactly 22 ints 0..255 (a list, tuple, bytearray...; not str or bytes)."""
    def enter_suspend_mode(self) -> None: ...
    def enter_normal_mode(self) -> None: ...
    def start_async_reading(
        self, rate_hz: _Float, callback: collections.abc.Callable[[AllData], object] | None
    ) -> bool:
        """Start background async polling at rate_hz Hz. Callback(AllData) called from C++ thread with GIL held."""
    def stop_async_reading(self) -> None:
        """Stop the background async reading thread."""
    def start_raw_async_reading(
        self,
        rate_hz: _Float,
        callback: collections.abc.Callable[[RawSensorData], object] | None,
    ) -> bool:
        """Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) called from C++ thread."""
    def stop_raw_async_reading(self) -> None:
        """Stop the background raw async reading thread."""
    def start_interrupt_driven_reading(
        self,
        gpio_pin: _Int,
        callback: collections.abc.Callable[[RawSensorData], object] | None,
    ) -> bool:
        """Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires on rising edge."""
    def stop_interrupt_driven_reading(self) -> None:
        """Stop the GPIO IRQ-driven reading thread."""
    def configure_accel_any_motion(self, threshold_ms2: _Float, samples: _Int = 1, axes: str = "xyz") -> None:
        """Any-motion: slope above threshold_ms2 (m/s²) for samples points (1..4) on the axes (letters of 'xyz'). Raises ValueError for a value out of range."""
    def configure_accel_no_motion(
        self,
        threshold_ms2: _Float,
        duration_s: _Float = 5.0,
        slow_motion: bool = False,
        samples: _Int = 1,
        axes: str = "xyz",
    ) -> None:
        """No-motion for duration_s (1..336 s) or, with slow_motion, slow-motion for samples points."""
    def configure_accel_high_g(self, threshold_ms2: _Float, duration_s: _Float = 0.032, axes: str = "xyz") -> None:
        """High-g: an axis above threshold_ms2 (m/s²) for duration_s (0.002..0.512 s)."""
    def configure_gyro_any_motion(
        self,
        threshold_dps: _Float,
        samples: _Int = 4,
        awake_duration: _Int = 0,
        filtered: bool = True,
        axes: str = "xyz",
    ) -> None:
        """Gyroscope any-motion: rate slope above threshold_dps for samples (4, 8, 12, 16)."""
    def configure_gyro_high_rate(
        self,
        threshold_dps: _Float,
        duration_s: _Float = 0.0625,
        hysteresis: _Int = 0,
        filtered: bool = True,
        axes: str = "xyz",
    ) -> None:
        """Gyroscope high-rate: an axis above threshold_dps for duration_s (0.0025..0.64 s)."""
    def enable_interrupt(self, source: InterruptSource, route_to_pin: bool = True) -> None:
        """Enable the source (INT_EN) and, with route_to_pin, route it to the INT pin (INT_MSK)."""
    def disable_interrupt(self, source: InterruptSource) -> None: ...
    def enabled_interrupts(self) -> int:
        """INT_EN as last set."""
    def routed_interrupts(self) -> int:
        """INT_MSK as last set."""
    def read_interrupt_status(self) -> int:
        """INT_STA (cleared by the read); raises RuntimeError "Failed to get INT_STA"."""
    def clear_interrupt_latch(self) -> bool:
        """Release the chip's latched INT pin (RST_INT)."""
    def get_system_status(self) -> SystemStatus:
        """SYS_STATUS, SYS_ERR and the clock status; raises RuntimeError when unreadable."""
    def get_identity(self) -> ChipIdentity:
        """The parts' IDs and the firmware and bootloader revisions."""
    def get_self_test_result(self) -> SelfTestResult:
        """The last self-test result (the power-on test's until run_self_test)."""
    def run_self_test(self) -> SelfTestResult:
        """Run the built-in self-test (in CONFIG mode, returning to the operating mode)."""
    def start_interrupt_event_reading(
        self,
        gpio_pin: _Int,
        callback: collections.abc.Callable[[InterruptEvent], object] | None,
    ) -> bool:
        """The interrupt-driven reader in its event form: Callback(InterruptEvent) on each rising edge, with the sources that fired. Stopped by stop_interrupt_driven_reading()."""
    @property
    def callback_errors(self) -> int:
        """Number of exceptions raised by this device's reader callbacks. The first one of each reader start is reported through sys.unraisablehook; the rest are only counted."""
    def set_logger(self, logger: collections.abc.Callable[[LogLevel, str], object] | None) -> None:
        """Send this device's log lines to logger(level: LogLevel, message: str), called from a thread that holds no lock of the device; None restores standard error."""
    def use_python_logging(self) -> None:
        """Send this device's log lines to the logging module's logger 'velorin' (INFO, WARNING, ERROR), the device's bus and address in the record's 'device' field."""
    def close(self) -> None:
        """Stop the readers and close the bus. Idempotent; every later call that needs the bus raises ValueError."""
    @property
    def closed(self) -> bool:
        """True once close() was called."""
    def __enter__(self) -> typing.Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None: ...

def to_euler_degrees(q: Quaternion) -> Vector3:
    """Convert Quaternion to Euler angles in degrees"""
