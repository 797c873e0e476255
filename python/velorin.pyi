"""Python bindings for velorin-linux C++ library"""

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
    """The reason of a device's most recent failure: the code, the system's
    error number that came with it (errno, 0 if none), for WrongChip the
    identity read (chip_id), and the reason as text."""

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
    """Three components x, y, z; units depend on the reading (m/s², µT, rad/s, rad or degrees).
    For Euler angles x is roll, y pitch, z heading."""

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
    """Calibration levels 0..3 of the chip (sys the fusion system, gyro, accel, mag);
    returned by BNO055.get_calibration_status()."""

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
    def is_fully_calibrated(self) -> bool:
        """True exactly when all four levels are 3."""

class Diagnostics:
    """Bus failure counters; returned by BNO055.get_diagnostics(). They only grow.

    write_failures and read_failures count one per failed attempt of a retrying
    register write or read and one more per one that failed for good;
    reconnect_attempts counts the recoveries started."""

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
    true when the clock source cannot be configured now."""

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
    is a pass), accel, mag, gyro and mcu its four parts, passed all four."""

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
    gyro_id (0x0F), software_revision and bootloader_revision."""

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
    character device, 0 on sysfs GPIO."""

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
    """Every output of the chip from one burst read: accel, linear_accel and
    gravity (m/s²), mag (µT), gyro (rad/s), euler (rad), quat and temp (°C).

    The record-typed properties are views into this record."""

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
    def begin(self, mode: OpMode = OpMode.NDOF) -> bool:
        """Reset the chip and bring it up from a known state (units, placement, mode), which wipes the calibration offsets the chip keeps; False when no BNO055 came up (last_error() says why)."""
    def reset(self) -> bool:
        """Run the bring-up again with the mode last set; True on success."""
    def attach(self) -> bool:
        """Connect to the chip as it is, without a reset (its mode and calibration survive); False when no BNO055 answers within about a second."""
    def last_error(self) -> ErrorInfo:
        """Why the most recent failure happened (kept until the next one)."""
    def set_mode(self, mode: OpMode) -> None:
        """Switch the operating mode."""
    def get_mode(self) -> OpMode:
        """Raises RuntimeError "Failed to get OPR_MODE" when the mode cannot be read."""
    def set_ext_crystal_use(self, use_xtal: bool) -> None:
        """Select the external crystal (True) or the internal oscillator (False)."""
    def set_axis_remap(self, config: AxisMapConfig) -> None:
        """Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will auto-switch."""
    def set_axis_sign(self, sign: AxisMapSign) -> None:
        """Set axis sign remapping (P0-P7 per datasheet Table 3-37)."""
    def get_accelerometer(self) -> Vector3 | None:
        """Acceleration, m/s²; None when the read failed."""
    def get_magnetometer(self) -> Vector3 | None:
        """Magnetic field, µT; None when the read failed."""
    def get_gyroscope(self) -> Vector3 | None:
        """Angular rate, rad/s; None when the read failed."""
    def get_euler_angles(self) -> Vector3 | None:
        """Euler angles, rad (x roll, y pitch, z heading); None when the read failed."""
    def get_linear_acceleration(self) -> Vector3 | None:
        """Linear acceleration (without gravity), m/s²; None when the read failed."""
    def get_gravity(self) -> Vector3 | None:
        """Gravity vector, m/s²; None when the read failed."""
    def get_quaternion(self) -> Quaternion | None:
        """Orientation quaternion; None when the read failed."""
    def get_temperature(self) -> int | None:
        """Temperature, °C; None when the read failed."""
    def get_raw_sensor_data(self) -> RawSensorData | None:
        """Acceleration, magnetic field and angular rate from one 18-byte burst; None when the read failed."""
    def get_all_data(self) -> AllData | None:
        """Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C transactions vs reading sensors individually."""
    def get_calibration_status(self) -> CalibrationStatus | None:
        """The four calibration levels; None when they cannot be read."""
    def get_diagnostics(self) -> Diagnostics:
        """The bus failure counters."""
    def save_calibration_file(self, filepath: str) -> bool:
        """Write the 22 calibration offset bytes to filepath; False when that failed."""
    def load_calibration_file(self, filepath: str) -> bool:
        """Write the 22 bytes of filepath to the chip's offsets; False for a file of another size (refused before the chip is touched) or a failed write."""
    def enable_auto_calibration(self, filepath: str) -> None:
        """With auto-calibration on, begin() loads the calibration file filepath at its end."""
    def disable_auto_calibration(self) -> None:
        """Turn auto-calibration off."""
    def get_sensor_offsets(self) -> list[int]:
        """The 22 offset bytes; raises RuntimeError "Failed to get sensor offsets" on failure."""
    def set_sensor_offsets(self, data: collections.abc.Sequence[_Int]) -> None:
        """Exactly 22 ints 0..255 (a list, tuple, bytearray...; not str or bytes)."""
    def enter_suspend_mode(self) -> None:
        """Put the chip into suspend."""
    def enter_normal_mode(self) -> None:
        """Bring the chip back from suspend."""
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
    def disable_interrupt(self, source: InterruptSource) -> None:
        """Disable a source and its routing to the INT pin."""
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
    def samples(
        self,
        rate_hz: _Float = 0.0,
        capacity: _Int = 1024,
        check: bool = True,
        check_sum: bool = False,
        realtime_priority: _Int = 0,
    ) -> SampleStream:
        """Start the sample stream: each output sample of the chip once, numbered and timestamped. Iterate the returned SampleStream (also with async for), or read() batches."""

class StreamSample:
    """One output sample of the chip, from a SampleStream.

    sequence is the chip's sample number since the stream started (a gap:
    samples missed, counted in missed_before); timestamp_ns a CLOCK_MONOTONIC
    estimate of when the chip produced it (timestamp the same in seconds);
    data the outputs (AllData), also as accel, mag, gyro, euler, linear_accel,
    gravity, quat and temp (in the non-fusion modes only accel, mag and gyro
    are read); calibration the levels read with it; dropped_before the samples
    the ring dropped just before it; confirmed true when a second read
    confirmed the frame; locked true while the stream follows the chip's clock."""

    @property
    def sequence(self) -> int: ...
    @property
    def timestamp_ns(self) -> int: ...
    @property
    def timestamp(self) -> float: ...
    @property
    def data(self) -> AllData: ...
    @property
    def accel(self) -> Vector3: ...
    @property
    def mag(self) -> Vector3: ...
    @property
    def gyro(self) -> Vector3: ...
    @property
    def euler(self) -> Vector3: ...
    @property
    def linear_accel(self) -> Vector3: ...
    @property
    def gravity(self) -> Vector3: ...
    @property
    def quat(self) -> Quaternion: ...
    @property
    def temp(self) -> int: ...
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
    """Counters of a stream since its start: delivered (samples written into
    the ring), missed (gaps in the sequence), dropped (lost to ring overflow),
    corrupted (frames caught as corrupted, never delivered), unconfirmed
    (given up for want of a confirming read), reads (bus transactions of the
    producer), read_failures (of them, failed), resyncs (times the stream found
    the chip's clock again), period_ns (the chip's output period as measured,
    0 before lock)."""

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

class SampleStream:
    """A running sample stream, from BNO055.samples(): iterate it (also with
    async for) or read() batches; a context manager that closes it.

    stats gives its StreamStats, closed is true once it stopped."""

    def __iter__(self) -> SampleStream: ...
    def __next__(self) -> StreamSample: ...
    def __aiter__(self) -> collections.abc.AsyncIterator[StreamSample]: ...
    def read(self, max_count: _Int = 256, timeout: _Float | None = None) -> list[StreamSample]:
        """Up to max_count samples, oldest first; waits up to timeout seconds (None: until one comes or the stream ends) for the first."""
    def fileno(self) -> int:
        """A descriptor that is readable while samples wait."""
    @property
    def stats(self) -> StreamStats: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None:
        """Stop the stream."""
    def __enter__(self) -> SampleStream: ...
    def __exit__(self, *args: object) -> None: ...

def to_euler_degrees(q: Quaternion) -> Vector3:
    """Convert Quaternion to Euler angles in degrees"""
