"""velorin: the Bosch BNO055 9-axis orientation sensor on Linux (I2C bus nodes).

velorin.BNO055(address, device) is the sensor; the records (Vector3, Quaternion, AllData, ...) hold its readings in physical units. Log lines go to the logging module's logger 'velorin'.
"""

from __future__ import annotations

import collections.abc
import typing

__all__ = [
    "AMG",
    "AccGyro",
    "AccMag",
    "AccOnly",
    "AccelBandwidth",
    "AccelPowerMode",
    "AccelRange",
    "AccelSettings",
    "AllData",
    "AxisMapConfig",
    "AxisMapSign",
    "BNO055",
    "CalibrationStatus",
    "ChipIdentity",
    "Compass",
    "Config",
    "Diagnostics",
    "ErrorCode",
    "ErrorInfo",
    "GyroBandwidth",
    "GyroOnly",
    "GyroPowerMode",
    "GyroRange",
    "GyroSettings",
    "IMUPlus",
    "InterruptEvent",
    "InterruptSource",
    "LogLevel",
    "M4G",
    "MagGyro",
    "MagOnly",
    "MagOperationMode",
    "MagPowerMode",
    "MagRate",
    "MagSettings",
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
    "SampleStream",
    "StreamSample",
    "StreamStats",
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

    Config: typing.ClassVar[OpMode] = ...  # value = <OpMode.Config: 0>
    AccOnly: typing.ClassVar[OpMode] = ...  # value = <OpMode.AccOnly: 1>
    MagOnly: typing.ClassVar[OpMode] = ...  # value = <OpMode.MagOnly: 2>
    GyroOnly: typing.ClassVar[OpMode] = ...  # value = <OpMode.GyroOnly: 3>
    AccMag: typing.ClassVar[OpMode] = ...  # value = <OpMode.AccMag: 4>
    AccGyro: typing.ClassVar[OpMode] = ...  # value = <OpMode.AccGyro: 5>
    MagGyro: typing.ClassVar[OpMode] = ...  # value = <OpMode.MagGyro: 6>
    AMG: typing.ClassVar[OpMode] = ...  # value = <OpMode.AMG: 7>
    IMUPlus: typing.ClassVar[OpMode] = ...  # value = <OpMode.IMUPlus: 8>
    Compass: typing.ClassVar[OpMode] = ...  # value = <OpMode.Compass: 9>
    M4G: typing.ClassVar[OpMode] = ...  # value = <OpMode.M4G: 10>
    NDOF_FMC_Off: typing.ClassVar[OpMode] = ...  # value = <OpMode.NDOF_FMC_Off: 11>
    NDOF: typing.ClassVar[OpMode] = ...  # value = <OpMode.NDOF: 12>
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

    P0: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P0: 33>
    P1: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P1: 36>
    P2: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P1: 36>
    P3: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P0: 33>
    P4: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P1: 36>
    P5: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P0: 33>
    P6: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P0: 33>
    P7: typing.ClassVar[AxisMapConfig] = ...  # value = <AxisMapConfig.P1: 36>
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

    P0: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P0: 4>
    P1: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P1: 0>
    P2: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P2: 6>
    P3: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P3: 2>
    P4: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P4: 3>
    P5: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P5: 1>
    P6: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P6: 7>
    P7: typing.ClassVar[AxisMapSign] = ...  # value = <AxisMapSign.P7: 5>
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

class ErrorCode:
    """Why a device's most recent failure happened; see BNO055.last_error().

    Not exported: the members are reached as ErrorCode.Timeout and so on.
    """

    NoError: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.NoError: 0>
    NoBusNode: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.NoBusNode: 1>
    PermissionDenied: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.PermissionDenied: 2>
    NotI2cAdapter: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.NotI2cAdapter: 3>
    NotSerialPort: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.NotSerialPort: 4>
    NoAcknowledge: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.NoAcknowledge: 5>
    Timeout: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.Timeout: 6>
    BadReply: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.BadReply: 7>
    WrongChip: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.WrongChip: 8>
    BusError: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.BusError: 9>
    TransportError: typing.ClassVar[ErrorCode] = ...  # value = <ErrorCode.TransportError: 10>
    __members__: typing.ClassVar[dict[str, ErrorCode]]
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

    GyroAnyMotion: typing.ClassVar[InterruptSource] = ...  # value = <InterruptSource.GyroAnyMotion: 4>
    GyroHighRate: typing.ClassVar[InterruptSource] = ...  # value = <InterruptSource.GyroHighRate: 8>
    AccelHighG: typing.ClassVar[InterruptSource] = ...  # value = <InterruptSource.AccelHighG: 32>
    AccelAnyMotion: typing.ClassVar[InterruptSource] = ...  # value = <InterruptSource.AccelAnyMotion: 64>
    AccelNoMotion: typing.ClassVar[InterruptSource] = ...  # value = <InterruptSource.AccelNoMotion: 128>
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

class ErrorInfo:
    """The reason of a device's most recent failure: the code, the system's error number that came with it (errno, 0 if none), for WrongChip the identity read (chip_id), and the reason as text."""

    @property
    def code(self) -> ErrorCode: ...
    @property
    def errno(self) -> int: ...
    @property
    def chip_id(self) -> int: ...
    @property
    def text(self) -> str: ...

class LogLevel:
    """Severity of a log line, as given to a logger set with BNO055.set_logger().

    Not exported: the members are reached as LogLevel.Info and so on.
    """

    Info: typing.ClassVar[LogLevel] = ...  # value = <LogLevel.Info: 1>
    Warning: typing.ClassVar[LogLevel] = ...  # value = <LogLevel.Warning: 2>
    Error: typing.ClassVar[LogLevel] = ...  # value = <LogLevel.Error: 3>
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
    """Three components x, y, z; units depend on the reading (m/s², µT, rad/s, rad or degrees). For Euler angles x is roll, y pitch, z heading."""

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
    """Orientation quaternion w, x, y, z (w the scalar part); the default is the identity rotation."""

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
    def sys(self) -> int:
        """The fusion system's level, 0..3."""
    @sys.setter
    def sys(self, value: _Int) -> None: ...
    @property
    def gyro(self) -> int:
        """The gyroscope's level, 0..3."""
    @gyro.setter
    def gyro(self, value: _Int) -> None: ...
    @property
    def accel(self) -> int:
        """The accelerometer's level, 0..3."""
    @accel.setter
    def accel(self, value: _Int) -> None: ...
    @property
    def mag(self) -> int:
        """The magnetometer's level, 0..3."""
    @mag.setter
    def mag(self, value: _Int) -> None: ...
    def is_fully_calibrated(self) -> bool:
        """True when all four levels are 3."""

class Diagnostics:
    """Bus failure counters; returned by BNO055.get_diagnostics(). They only grow: write_failures and read_failures count one per failed attempt of a retrying register write or read and one more per one that failed for good; reconnect_attempts counts the recoveries started."""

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
    def accel(self) -> Vector3:
        """Acceleration in m/s²."""
    @accel.setter
    def accel(self, value: Vector3) -> None: ...
    @property
    def mag(self) -> Vector3:
        """Magnetic field in µT."""
    @mag.setter
    def mag(self, value: Vector3) -> None: ...
    @property
    def gyro(self) -> Vector3:
        """Angular rate in rad/s."""
    @gyro.setter
    def gyro(self, value: Vector3) -> None: ...

class AccelRange:
    """Accelerometer range (ACC_CONFIG)."""

    G2: typing.ClassVar[AccelRange] = ...  # value = <AccelRange.G2: 0>
    G4: typing.ClassVar[AccelRange] = ...  # value = <AccelRange.G4: 1>
    G8: typing.ClassVar[AccelRange] = ...  # value = <AccelRange.G8: 2>
    G16: typing.ClassVar[AccelRange] = ...  # value = <AccelRange.G16: 3>
    __members__: typing.ClassVar[dict[str, AccelRange]]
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

class AccelBandwidth:
    """Accelerometer bandwidth."""

    Hz7_81: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz7_81: 0>
    Hz15_63: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz15_63: 1>
    Hz31_25: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz31_25: 2>
    Hz62_5: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz62_5: 3>
    Hz125: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz125: 4>
    Hz250: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz250: 5>
    Hz500: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz500: 6>
    Hz1000: typing.ClassVar[AccelBandwidth] = ...  # value = <AccelBandwidth.Hz1000: 7>
    __members__: typing.ClassVar[dict[str, AccelBandwidth]]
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

class AccelPowerMode:
    """Accelerometer power mode."""

    Normal: typing.ClassVar[AccelPowerMode] = ...  # value = <AccelPowerMode.Normal: 0>
    Suspend: typing.ClassVar[AccelPowerMode] = ...  # value = <AccelPowerMode.Suspend: 1>
    LowPower1: typing.ClassVar[AccelPowerMode] = ...  # value = <AccelPowerMode.LowPower1: 2>
    Standby: typing.ClassVar[AccelPowerMode] = ...  # value = <AccelPowerMode.Standby: 3>
    LowPower2: typing.ClassVar[AccelPowerMode] = ...  # value = <AccelPowerMode.LowPower2: 4>
    DeepSuspend: typing.ClassVar[AccelPowerMode] = ...  # value = <AccelPowerMode.DeepSuspend: 5>
    __members__: typing.ClassVar[dict[str, AccelPowerMode]]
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

class GyroRange:
    """Gyroscope range (GYR_CONFIG_0)."""

    Dps2000: typing.ClassVar[GyroRange] = ...  # value = <GyroRange.Dps2000: 0>
    Dps1000: typing.ClassVar[GyroRange] = ...  # value = <GyroRange.Dps1000: 1>
    Dps500: typing.ClassVar[GyroRange] = ...  # value = <GyroRange.Dps500: 2>
    Dps250: typing.ClassVar[GyroRange] = ...  # value = <GyroRange.Dps250: 3>
    Dps125: typing.ClassVar[GyroRange] = ...  # value = <GyroRange.Dps125: 4>
    __members__: typing.ClassVar[dict[str, GyroRange]]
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

class GyroBandwidth:
    """Gyroscope bandwidth."""

    Hz523: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz523: 0>
    Hz230: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz230: 1>
    Hz116: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz116: 2>
    Hz47: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz47: 3>
    Hz23: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz23: 4>
    Hz12: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz12: 5>
    Hz64: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz64: 6>
    Hz32: typing.ClassVar[GyroBandwidth] = ...  # value = <GyroBandwidth.Hz32: 7>
    __members__: typing.ClassVar[dict[str, GyroBandwidth]]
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

class GyroPowerMode:
    """Gyroscope power mode (GYR_CONFIG_1)."""

    Normal: typing.ClassVar[GyroPowerMode] = ...  # value = <GyroPowerMode.Normal: 0>
    FastPowerUp: typing.ClassVar[GyroPowerMode] = ...  # value = <GyroPowerMode.FastPowerUp: 1>
    DeepSuspend: typing.ClassVar[GyroPowerMode] = ...  # value = <GyroPowerMode.DeepSuspend: 2>
    Suspend: typing.ClassVar[GyroPowerMode] = ...  # value = <GyroPowerMode.Suspend: 3>
    AdvancedPowerSave: typing.ClassVar[GyroPowerMode] = ...  # value = <GyroPowerMode.AdvancedPowerSave: 4>
    __members__: typing.ClassVar[dict[str, GyroPowerMode]]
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

class MagRate:
    """Magnetometer output rate (MAG_CONFIG)."""

    Hz2: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz2: 0>
    Hz6: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz6: 1>
    Hz8: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz8: 2>
    Hz10: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz10: 3>
    Hz15: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz15: 4>
    Hz20: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz20: 5>
    Hz25: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz25: 6>
    Hz30: typing.ClassVar[MagRate] = ...  # value = <MagRate.Hz30: 7>
    __members__: typing.ClassVar[dict[str, MagRate]]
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

class MagOperationMode:
    """Magnetometer operation mode."""

    LowPower: typing.ClassVar[MagOperationMode] = ...  # value = <MagOperationMode.LowPower: 0>
    Regular: typing.ClassVar[MagOperationMode] = ...  # value = <MagOperationMode.Regular: 1>
    EnhancedRegular: typing.ClassVar[MagOperationMode] = ...  # value = <MagOperationMode.EnhancedRegular: 2>
    HighAccuracy: typing.ClassVar[MagOperationMode] = ...  # value = <MagOperationMode.HighAccuracy: 3>
    __members__: typing.ClassVar[dict[str, MagOperationMode]]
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

class MagPowerMode:
    """Magnetometer power mode."""

    Normal: typing.ClassVar[MagPowerMode] = ...  # value = <MagPowerMode.Normal: 0>
    Sleep: typing.ClassVar[MagPowerMode] = ...  # value = <MagPowerMode.Sleep: 1>
    Suspend: typing.ClassVar[MagPowerMode] = ...  # value = <MagPowerMode.Suspend: 2>
    Force: typing.ClassVar[MagPowerMode] = ...  # value = <MagPowerMode.Force: 3>
    __members__: typing.ClassVar[dict[str, MagPowerMode]]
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

class AccelSettings:
    """Accelerometer settings range, bandwidth and power; the defaults are the chip's after a reset."""

    def __init__(
        self,
        range: AccelRange = AccelRange.G4,
        bandwidth: AccelBandwidth = AccelBandwidth.Hz62_5,
        power: AccelPowerMode = AccelPowerMode.Normal,
    ) -> None: ...
    @property
    def range(self) -> AccelRange: ...
    @range.setter
    def range(self, value: AccelRange) -> None: ...
    @property
    def bandwidth(self) -> AccelBandwidth: ...
    @bandwidth.setter
    def bandwidth(self, value: AccelBandwidth) -> None: ...
    @property
    def power(self) -> AccelPowerMode: ...
    @power.setter
    def power(self, value: AccelPowerMode) -> None: ...

class GyroSettings:
    """Gyroscope settings range, bandwidth and power; the defaults are the chip's after a reset."""

    def __init__(
        self,
        range: GyroRange = GyroRange.Dps2000,
        bandwidth: GyroBandwidth = GyroBandwidth.Hz32,
        power: GyroPowerMode = GyroPowerMode.Normal,
    ) -> None: ...
    @property
    def range(self) -> GyroRange: ...
    @range.setter
    def range(self, value: GyroRange) -> None: ...
    @property
    def bandwidth(self) -> GyroBandwidth: ...
    @bandwidth.setter
    def bandwidth(self, value: GyroBandwidth) -> None: ...
    @property
    def power(self) -> GyroPowerMode: ...
    @power.setter
    def power(self, value: GyroPowerMode) -> None: ...

class MagSettings:
    """Magnetometer settings rate, operation and power; the defaults are the chip's after a reset."""

    def __init__(
        self,
        rate: MagRate = MagRate.Hz10,
        operation: MagOperationMode = MagOperationMode.Regular,
        power: MagPowerMode = MagPowerMode.Force,
    ) -> None: ...
    @property
    def rate(self) -> MagRate: ...
    @rate.setter
    def rate(self, value: MagRate) -> None: ...
    @property
    def operation(self) -> MagOperationMode: ...
    @operation.setter
    def operation(self, value: MagOperationMode) -> None: ...
    @property
    def power(self) -> MagPowerMode: ...
    @power.setter
    def power(self, value: MagPowerMode) -> None: ...

class SystemStatus:
    """SYS_STATUS, SYS_ERR and SYS_CLK_STATUS as read together.

    status (0 idle .. 6 running without fusion) and status_text; error
    (meaningful when status is 1, a system error) and error_text; clock_busy,
    true when the clock source cannot be configured now.
    """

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
    """Which parts passed their self-test: bits is ST_RESULT as read (a set bit
    is a pass), accel, mag, gyro and mcu its four parts, passed all four.
    """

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
    """The identity registers: chip_id (0xA0), accel_id (0xFB), mag_id (0x32),
    gyro_id (0x0F), software_revision and bootloader_revision.
    """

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
    """One edge of the interrupt line: data, the raw reading taken for it;
    status, the status byte (INT_STA as read, 0 when that read failed);
    timestamp_ns, the edge's kernel timestamp (CLOCK_MONOTONIC) on the GPIO
    character device, 0 on sysfs GPIO.
    """

    @property
    def data(self) -> RawSensorData: ...
    @data.setter
    def data(self, value: RawSensorData) -> None: ...
    @property
    def status(self) -> int: ...
    @status.setter
    def status(self, value: _Int) -> None: ...
    @property
    def timestamp_ns(self) -> int: ...
    @timestamp_ns.setter
    def timestamp_ns(self, value: _Int) -> None: ...
    def fired(self, source: InterruptSource) -> bool:
        """True when the source's bit is set in status."""

class AllData:
    """Every output of the chip from one burst read.

    The record-typed properties are views into this record.
    """

    def __init__(self) -> None: ...
    @property
    def accel(self) -> Vector3:
        """Acceleration (gravity included) in m/s²."""
    @accel.setter
    def accel(self, value: Vector3) -> None: ...
    @property
    def mag(self) -> Vector3:
        """Magnetic field in µT."""
    @mag.setter
    def mag(self, value: Vector3) -> None: ...
    @property
    def gyro(self) -> Vector3:
        """Angular rate in rad/s."""
    @gyro.setter
    def gyro(self, value: Vector3) -> None: ...
    @property
    def euler(self) -> Vector3:
        """Euler angles in radians: x roll, y pitch, z heading."""
    @euler.setter
    def euler(self, value: Vector3) -> None: ...
    @property
    def linear_accel(self) -> Vector3:
        """Acceleration without gravity in m/s²."""
    @linear_accel.setter
    def linear_accel(self, value: Vector3) -> None: ...
    @property
    def gravity(self) -> Vector3:
        """Gravity in m/s²."""
    @gravity.setter
    def gravity(self, value: Vector3) -> None: ...
    @property
    def quat(self) -> Quaternion:
        """Orientation quaternion, w first."""
    @quat.setter
    def quat(self, value: Quaternion) -> None: ...
    @property
    def temp(self) -> int:
        """Temperature in whole °C."""
    @temp.setter
    def temp(self, value: _Int) -> None: ...

class BNO055:
    """A BNO055 on an I2C bus device node: BNO055(address=0x28, device='/dev/i2c-1').

    Constructing opens nothing. begin() resets the chip and brings it up in a
    mode; attach() takes the chip as an earlier program left it. The readings
    are in physical units: acceleration, linear acceleration and gravity in
    m/s², magnetic field in µT, angular rate in rad/s, Euler angles in radians
    (x roll, y pitch, z heading), temperature in whole °C; each get_* method
    returns None when the bus read fails, and the read-only properties
    (accelerometer, euler, quaternion, temperature, ...) are the same reads.

    Every method runs the driver without the interpreter lock: other Python
    threads keep running during bus transfers, retries and waits. A context
    manager: ``with BNO055(...) as dev:`` closes the device on leaving.

    The driver's log lines go to the logging module's logger 'velorin' unless
    set_logger() or use_standard_error() says otherwise.
    """

    def __init__(self, address: _Int = 40, device: str = "/dev/i2c-1") -> None: ...
    def begin(self, mode: OpMode = OpMode.NDOF) -> bool:
        """Find the chip, reset it and bring it up in mode (default NDOF, full fusion): default units, the device's axis placement, clock source, sensor settings and interrupt set-up. Takes about a second. False when it fails (last_error() says why): within about two seconds when nothing acknowledges at the address; a chip that answers but is not ready is waited for."""
    def reset(self) -> bool:
        """Reset the chip and bring it up again in the mode last set, as begin() does."""
    def attach(self) -> bool:
        """Connect to the chip as it is, without a reset (its mode and calibration survive); False when no BNO055 answers within about a second."""
    def attach_or_begin(self, mode: OpMode = OpMode.NDOF, keep_mode: bool = False) -> bool:
        """The call to start with: attach to a chip that runs (or is kept in CONFIG mode with its offsets) and switch it to mode (unless keep_mode), or bring up a freshly powered or reset one in mode. A chip in CONFIG mode is looked at again for half a second first (another program may hold it there). False when no BNO055 answers or the bring-up failed."""
    def last_error(self) -> ErrorInfo:
        """The reason of the most recent failure (ErrorInfo: code, errno, chip_id, text)."""
    def set_mode(self, mode: OpMode) -> None:
        """Switch the operating mode (OpMode); the device keeps it and restores it after a recovery."""
    def get_mode(self) -> OpMode:
        """The chip's operating mode as read; raises RuntimeError "Failed to get OPR_MODE" when the mode cannot be read."""
    def set_ext_crystal_use(self, use_xtal: bool) -> None:
        """Use the board's external 32 kHz crystal (True) or the chip's internal clock (False)."""
    def set_axis_remap(self, config: AxisMapConfig) -> None:
        """Set the axis remapping (AXIS_MAP_CONFIG, placements P0..P7), passing through CONFIG mode and back; kept and restored."""
    def set_axis_sign(self, sign: AxisMapSign) -> None:
        """Set the axis signs (AXIS_MAP_SIGN, placements P0..P7), passing through CONFIG mode and back; kept and restored."""
    def get_accelerometer(self) -> Vector3 | None:
        """Acceleration (gravity included) in m/s² as a Vector3, or None when the read fails."""
    def get_magnetometer(self) -> Vector3 | None:
        """Magnetic field in µT as a Vector3, or None when the read fails."""
    def get_gyroscope(self) -> Vector3 | None:
        """Angular rate in rad/s as a Vector3, or None when the read fails."""
    def get_euler_angles(self) -> Vector3 | None:
        """Orientation as Euler angles in radians (x roll, y pitch, z heading) as a Vector3, or None when the read fails. Fusion modes only."""
    def get_linear_acceleration(self) -> Vector3 | None:
        """Acceleration without gravity in m/s² as a Vector3, or None when the read fails. Fusion modes only."""
    def get_gravity(self) -> Vector3 | None:
        """The gravity vector in m/s² as a Vector3, or None when the read fails. Fusion modes only."""
    def get_quaternion(self) -> Quaternion | None:
        """Orientation as a unit Quaternion (w first), or None when the read fails. Fusion modes only."""
    def get_temperature(self) -> int | None:
        """Temperature in whole °C, or None when the read fails."""
    def get_raw_sensor_data(self) -> RawSensorData | None:
        """Accelerometer, magnetometer and gyroscope from one 18-byte burst (RawSensorData), or None."""
    def get_all_data(self) -> AllData | None:
        """Every output from one 45-byte burst read (AllData: the sensors, Euler angles, quaternion, linear acceleration, gravity, temperature, all of the same instant), or None."""
    @property
    def accelerometer(self) -> Vector3 | None:
        """Acceleration in m/s² (Vector3), read now; None when the read fails. As get_accelerometer()."""
    @property
    def magnetometer(self) -> Vector3 | None:
        """Magnetic field in µT (Vector3), read now; None when the read fails. As get_magnetometer()."""
    @property
    def gyroscope(self) -> Vector3 | None:
        """Angular rate in rad/s (Vector3), read now; None when the read fails. As get_gyroscope()."""
    @property
    def euler(self) -> Vector3 | None:
        """Euler angles in radians, x roll, y pitch, z heading (Vector3), read now; None when the read fails. As get_euler_angles()."""
    @property
    def linear_acceleration(self) -> Vector3 | None:
        """Acceleration without gravity in m/s² (Vector3), read now; None when the read fails. As get_linear_acceleration()."""
    @property
    def gravity(self) -> Vector3 | None:
        """Gravity in m/s² (Vector3), read now; None when the read fails. As get_gravity()."""
    @property
    def quaternion(self) -> Quaternion | None:
        """Orientation quaternion, w first, read now; None when the read fails. As get_quaternion()."""
    @property
    def temperature(self) -> int | None:
        """Temperature in whole °C, read now; None when the read fails. As get_temperature()."""
    def get_calibration_status(self) -> CalibrationStatus | None:
        """The calibration levels 0..3 of the system, gyroscope, accelerometer and magnetometer (CalibrationStatus), or None when the read fails."""
    def get_diagnostics(self) -> Diagnostics:
        """The bus failure counters (Diagnostics: write and read failures, reconnect attempts)."""
    def save_calibration_file(self, filepath: str) -> bool:
        """Write the chip's 22 calibration offset bytes to filepath; False when they cannot be read or the file written (the reason is logged)."""
    def load_calibration_file(self, filepath: str) -> bool:
        """Write the 22 offset bytes of filepath (as save_calibration_file() wrote them) to the chip; False for a missing file or one of another size."""
    def enable_auto_calibration(self, filepath: str) -> None:
        """Load filepath's offsets at the end of every begin(), and save the offsets there by themselves once the chip is fully calibrated."""
    def disable_auto_calibration(self) -> None:
        """Stop loading and saving the offsets by themselves."""
    def get_sensor_offsets(self) -> list[int]:
        """The 22 offset bytes as a list of ints; raises RuntimeError "Failed to get sensor offsets" on failure."""
    def set_sensor_offsets(self, data: collections.abc.Sequence[_Int]) -> None:
        """Write the 22 offset bytes to the chip (in CONFIG mode and back): exactly 22 ints 0..255 (a list, tuple, bytearray...; not str or bytes)."""
    def enter_suspend_mode(self) -> None:
        """Put the chip into suspend mode (PWR_MODE), through CONFIG mode; enter_normal_mode() wakes it."""
    def enter_normal_mode(self) -> None:
        """Wake the chip to normal power mode and return to the operating mode last set."""
    def start_async_reading(
        self, rate_hz: _Float, callback: collections.abc.Callable[[AllData], object] | None
    ) -> bool:
        """Start the background reader: every output (AllData) read rate_hz times a second and handed to callback(data) on the reader's thread. False when it cannot start."""
    def stop_async_reading(self) -> None:
        """Stop the background async reading thread."""
    def start_raw_async_reading(
        self,
        rate_hz: _Float,
        callback: collections.abc.Callable[[RawSensorData], object] | None,
    ) -> bool:
        """Start the background raw reader: the 18-byte burst of the sensors (RawSensorData) read rate_hz times a second and handed to callback(data) on the reader's thread."""
    def stop_raw_async_reading(self) -> None:
        """Stop the background raw async reading thread."""
    def start_interrupt_driven_reading(
        self,
        gpio_pin: _Int,
        callback: collections.abc.Callable[[RawSensorData], object] | None,
    ) -> bool:
        """Start the interrupt-driven reader on the sysfs GPIO line gpio_pin, wired to the chip's INT pin: on each rising edge the raw sensors (RawSensorData) are read and handed to callback(data), and the chip's latch is released."""
    def stop_interrupt_driven_reading(self) -> None:
        """Stop the interrupt-driven reader (either form)."""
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
    def disable_interrupt(self, source: InterruptSource) -> None:
        """Disable the source (INT_EN) and take it off the INT pin (INT_MSK)."""
    def enabled_interrupts(self) -> int:
        """INT_EN as last set."""
    def routed_interrupts(self) -> int:
        """INT_MSK as last set."""
    def read_interrupt_status(self) -> int:
        """INT_STA (cleared by the read); raises RuntimeError "Failed to get INT_STA"."""
    def clear_interrupt_latch(self) -> bool:
        """Release the chip's latched INT pin (RST_INT)."""
    def set_accel_settings(self, settings: AccelSettings) -> None:
        """Write the accelerometer settings (in CONFIG mode and back); kept and restored."""
    def set_gyro_settings(self, settings: GyroSettings) -> None:
        """Write the gyroscope settings (in CONFIG mode and back); kept and restored."""
    def set_mag_settings(self, settings: MagSettings) -> None:
        """Write the magnetometer settings (in CONFIG mode and back); kept and restored."""
    def get_accel_settings(self) -> AccelSettings:
        """The accelerometer settings, read back."""
    def get_gyro_settings(self) -> GyroSettings:
        """The gyroscope settings, read back."""
    def get_mag_settings(self) -> MagSettings:
        """The magnetometer settings, read back."""
    def sensor_settings_in_force(self) -> bool:
        """True in the non-fusion modes, where the sensor settings apply."""
    def output_rate(self) -> float:
        """The chip's output rate in Hz in the mode last set: the fusion rate, or in the non-fusion modes the rate the sensor settings give (read from the chip); 0 in CONFIG mode."""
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
        gpio_chip: str | None = None,
    ) -> bool:
        """The interrupt-driven reader in its event form: Callback(InterruptEvent) on each rising edge, with the sources that fired. With gpio_chip (e.g. 'gpiochip0'), gpio_pin is the line offset on that GPIO character device. Stopped by stop_interrupt_driven_reading()."""
    @property
    def callback_errors(self) -> int:
        """Number of exceptions raised by this device's reader callbacks. The first one of each reader start is reported through sys.unraisablehook; the rest are only counted."""
    def set_logger(self, logger: collections.abc.Callable[[LogLevel, str], object] | None) -> None:
        """Send this device's log lines to logger(level: LogLevel, message: str), called from a thread that holds no lock of the device; None restores the default, the logging module's logger 'velorin'."""
    def use_python_logging(self) -> None:
        """Send this device's log lines to the logging module's logger 'velorin' (INFO, WARNING, ERROR), the device's bus and address in the record's 'device' field. The default."""
    def use_standard_error(self) -> None:
        """Write this device's log lines straight to standard error, as the C++ driver does: '[velorin::BNO055] [WARNING] message', every level included."""
    def close(self) -> None:
        """Stop the readers and close the bus. Idempotent; every later call that needs the bus raises ValueError."""
    @property
    def closed(self) -> bool:
        """True once close() was called."""
    def __repr__(self) -> str: ...
    def __enter__(self) -> typing.Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None: ...
    def samples(
        self,
        rate_hz: _Float = 0.0,
        capacity: _Int = 1024,
        check: bool = True,
        check_sum: bool = False,
        realtime_priority: _Int = 0,
        outputs: str | collections.abc.Sequence[str] | None = None,
    ) -> SampleStream:
        """Start the sample stream: each output sample of the chip once, numbered and timestamped. Iterate the returned SampleStream (also with async for), or read() batches. outputs: the outputs to read, names among accel, mag, gyro, euler, quat, linear_accel, gravity, temp, calib (a comma-separated string or a sequence; None: all); each read takes the register span from the first chosen to the last, and the others stay zero (the identity quaternion). ValueError for rate_hz outside 0 to 10000, capacity outside 2 to 65536, realtime_priority outside 0 to 99, an unknown output name, or temp and calib alone."""

class StreamSample:
    """One output sample of the chip from the sample stream: numbered, timestamped with the time the chip produced it, and its outputs in physical units. timestamp is timestamp_ns in seconds; calibration the levels read with it; missed_before the samples not read just before it and dropped_before those the ring dropped; confirmed true when a second read confirmed the frame; locked true while the stream follows the chip's clock."""

    @property
    def sequence(self) -> int:
        """The chip's sample number since the stream started; a gap means samples missed."""
    @property
    def timestamp_ns(self) -> int:
        """When the chip produced the sample, CLOCK_MONOTONIC nanoseconds."""
    @property
    def timestamp(self) -> float: ...
    @property
    def data(self) -> AllData:
        """Every output (AllData)."""
    @property
    def accel(self) -> Vector3:
        """Acceleration (gravity included) in m/s²."""
    @property
    def mag(self) -> Vector3:
        """Magnetic field in µT."""
    @property
    def gyro(self) -> Vector3:
        """Angular rate in rad/s."""
    @property
    def euler(self) -> Vector3:
        """Euler angles in radians: x roll, y pitch, z heading."""
    @property
    def linear_accel(self) -> Vector3:
        """Acceleration without gravity in m/s²."""
    @property
    def gravity(self) -> Vector3:
        """Gravity in m/s²."""
    @property
    def quat(self) -> Quaternion:
        """Orientation quaternion, w first."""
    @property
    def temp(self) -> int:
        """Temperature in whole °C."""
    @property
    def calibration(self) -> CalibrationStatus: ...
    @property
    def missed_before(self) -> int: ...
    @property
    def dropped_before(self) -> int: ...
    @property
    def confirmed(self) -> bool: ...
    @property
    def locked(self) -> bool: ...

class StreamStats:
    """Counters of a sample stream since its start: delivered (samples written into the ring), missed (gaps in the sequence), dropped (lost to ring overflow), corrupted (frames caught as corrupted, never delivered), unconfirmed (given up for want of a confirming read), reads (bus transactions of the producer), read_failures (of them, failed), resyncs (times the stream found the chip's clock again), period_ns (the chip's output period as measured, 0 before lock), invalid (frames that held no sample of the chip: read during a configuration change or a recovery, or all zero; never delivered)."""

    @property
    def delivered(self) -> int: ...
    @property
    def missed(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    @property
    def corrupted(self) -> int: ...
    @property
    def unconfirmed(self) -> int: ...
    @property
    def reads(self) -> int: ...
    @property
    def read_failures(self) -> int: ...
    @property
    def resyncs(self) -> int: ...
    @property
    def period_ns(self) -> int: ...
    @property
    def invalid(self) -> int: ...

class SampleStream:
    """A running sample stream, from BNO055.samples(): iterate it (also with async for) or read() batches; close() or leaving a with block stops it."""

    def __iter__(self) -> SampleStream: ...
    def __next__(self) -> StreamSample: ...
    def __aiter__(self) -> collections.abc.AsyncIterator[StreamSample]: ...
    def read(self, max_count: _Int = 256, timeout: _Float | None = None) -> list[StreamSample]:
        """Up to max_count samples, oldest first; waits up to timeout seconds (None or math.inf: until one comes or the stream ends) for the first. Once the device started a newer stream, nothing."""
    def fileno(self) -> int:
        """A descriptor that is readable while samples wait."""
    @property
    def stats(self) -> StreamStats:
        """The stream's counters now (StreamStats)."""
    @property
    def closed(self) -> bool:
        """True once the stream was stopped."""
    def close(self) -> None:
        """Stop the stream."""
    def __enter__(self) -> SampleStream: ...
    def __exit__(self, *args: object) -> None: ...

def to_euler_degrees(q: Quaternion) -> Vector3:
    """Euler angles in degrees (x roll, y pitch, z heading) of a quaternion, as a Vector3."""
