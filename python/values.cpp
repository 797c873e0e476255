// Enumerations, value classes and their text forms.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <velorin/bno055.hpp>

#include "interpreter.hpp"
#include "module.hpp"

namespace velorin::python {

namespace {

// ---------------------------------------------------------------------------
// Text forms

// The shortest text that reads back as the same float32 (the components are
// float32: their double forms carry digits the value never had), laid out as
// Python writes a float: 1.74, -3.0, 1e-07, 1e+20, inf, nan.
void appendFloat(std::string& out, float value) {
    // NaN and infinity must leave before the digit work below: their text has no 'e', so find
    // would give npos, npos + 1 wraps to 0, and stoi would throw on "nan". A NaN's sign bit is
    // dropped, as Python does.
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    // A NaN has already returned, so the comparison with zero is enough to choose the sign.
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest digits, from their scientific form d.ddde[+-]x.
    char buffer[32];
    // Without a precision argument to_chars picks the fewest digits that read back as the same
    // value of the argument's type. The argument has to stay a float: widened to double, 1.74f
    // would print as 1.7400000095367432. The longest result, such as -1.17549435e-38, takes 15
    // characters, so 32 are ample.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // to_chars writes no terminating NUL, so the end of the text is known only from result.ptr.
    const std::string sci(buffer, result.ptr);
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    // The sign is kept apart so that digits.size() counts significant digits alone. It is read
    // from the text rather than from a comparison with zero, so negative zero keeps it and prints
    // as -0.0.
    const bool negative = digits[0] == '-';
    if (negative) digits.erase(0, 1);
    // With the point gone "1.74" becomes "174", and the exponent alone says where the point goes
    // back in.
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // stoi takes the sign and the leading zeros: "+00" gives 0, "-07" gives -7.
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string text = negative ? "-" : "";
    // These are the limits Python's repr uses. 0.0001 has exponent -4 and stays positional, while
    // 0.00001 has -5 and becomes 1e-05; at the upper end 1e15 is written out and 1e16 is not.
    if (exponent < -4 || exponent >= 16) {
        text += digits.substr(0, 1);
        // A single digit gets no point, giving 1e+20 and not 1.e+20; with digits "15" and exponent
        // -7 the text is 1.5e-07.
        if (digits.size() > 1) text += "." + digits.substr(1);
        char exp[16];
        // The sign is written by hand and the absolute value padded to two digits, as Python has
        // it: -7 gives e-07. A float32 exponent lies within -45..38, so the text is four
        // characters long.
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += exp;
    } else if (exponent < 0) {
        // Exponent -1 means that the first digit follows the point directly, and each step below
        // that adds one zero. For 0.00125 the digits are "125" and the exponent is -3, so two
        // zeros go in between.
        text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // The number of digits in front of the point. The exponent is 0..15 here, so this is
        // 1..16, and zero itself (digits "0", exponent 0) gives 1.
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            // A whole number: the digits are padded up to the point, and ".0" marks it as a float
            // for Python. 100 has digits "1" and whole 3, hence two zeros and 100.0.
            text += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            // 123.5 has digits "1235" and whole 3, so it splits into "123" and "5". The branch
            // above took the case of no digits left over, so the fraction is never empty.
            text += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    out += text;
}

// Gives the compact form used inside the record reprs, without spaces, for example (0.0,0.0,9.81).
// It only appends, so a caller can build one string out of several triples.
void appendTriple(std::string& out, const Vector3& v) {
    out += '(';
    appendFloat(out, v.x);
    out += ',';
    appendFloat(out, v.y);
    out += ',';
    appendFloat(out, v.z);
    out += ')';
}

// Vector3(1, 2.5, -3) reads <Vector3 x=1.0 y=2.5 z=-3.0>. The components go through appendFloat
// and not std::to_string, which would write a fixed six decimals and turn 1e-07 into 0.000000.
std::string reprVector3(const Vector3& v) {
    std::string out = "<Vector3 x=";
    appendFloat(out, v.x);
    out += " y=";
    appendFloat(out, v.y);
    out += " z=";
    appendFloat(out, v.z);
    out += '>';
    return out;
}

// Prints w first, the same order as the constructor arguments and the sequence protocol; the
// default value reads <Quaternion w=1.0 x=0.0 y=0.0 z=0.0>.
std::string reprQuaternion(const Quaternion& q) {
    std::string out = "<Quaternion w=";
    appendFloat(out, q.w);
    out += " x=";
    appendFloat(out, q.x);
    out += " y=";
    appendFloat(out, q.y);
    out += " z=";
    appendFloat(out, q.z);
    out += '>';
    return out;
}

// The levels are printed as plain decimal numbers, in the order sys, gyro, accel, mag.
std::string reprCalibrationStatus(const CalibrationStatus& s) {
    return "<CalibrationStatus sys=" + std::to_string(s.sys) + " gyro=" + std::to_string(s.gyro) +
           " accel=" + std::to_string(s.accel) + " mag=" + std::to_string(s.mag) + ">";
}

std::string reprDiagnostics(const Diagnostics& d) {
    return "<Diagnostics write_failures=" + std::to_string(d.write_failures) +
           " read_failures=" + std::to_string(d.read_failures) +
           " reconnect_attempts=" + std::to_string(d.reconnect_attempts) + ">";
}

// The three vectors use the short triple form, so a nested value appears as (x,y,z) and not as a
// full <Vector3 ...>. InterruptEvent's repr reuses this text for its data.
std::string reprRawSensorData(const BNO055::RawSensorData& r) {
    std::string out = "<RawSensorData accel=";
    appendTriple(out, r.accel);
    out += " mag=";
    appendTriple(out, r.mag);
    out += " gyro=";
    appendTriple(out, r.gyro);
    out += '>';
    return out;
}

// A deliberate extract keeps the line short: just the acceleration and the temperature are shown.
// The other fields have to be read through their properties.
std::string reprAllData(const BNO055::AllData& a) {
    std::string out = "<AllData accel=";
    appendTriple(out, a.accel);
    out += " temp=";
    out += std::to_string(static_cast<int>(a.temp));
    out += '>';
    return out;
}

// ---------------------------------------------------------------------------
// Sequence protocol: a Vector3 is (x, y, z), a Quaternion (w, x, y, z).

std::array<float, 3> componentsOf(const Vector3& v) { return {v.x, v.y, v.z}; }
// This order decides what Python sees: q[0] is w, and unpacking gives w, x, y, z. The array's
// length is also what defineSequence reports as len(), so a changed component list changes both
// together.
std::array<float, 4> componentsOf(const Quaternion& q) { return {q.w, q.x, q.y, q.z}; }

// Adds length, indexing, iteration and equality to a bound class. Value needs a componentsOf
// overload that returns a std::array, and all five methods are built on it. As __eq__ is defined
// without a __hash__, pybind11 sets __hash__ to None, so using a value as a dict key or set member
// raises TypeError.
template <class Value>
void defineSequence(py::class_<Value>& cls, const char* name) {
    // Taken from the array type alone: the call inside decltype is never executed. Being
    // constexpr, size can be used in the lambdas below without a capture.
    constexpr auto size = static_cast<Py_ssize_t>(std::tuple_size_v<decltype(componentsOf(Value{}))>);
    const std::string out_of_range = std::string(name) + " index out of range";
    // out_of_range is captured by copy because the lambda lives as long as the Python class, long
    // after this function has returned. For the comparisons, py::is_operator makes an operand of
    // another type yield NotImplemented instead of a TypeError, so Vector3() == (0, 0, 0) is
    // simply False in Python.
    cls.def("__len__", [](const Value&) { return size; })
        .def(
            "__getitem__",
            [out_of_range](const Value& value, Py_ssize_t index) -> float {
                // Negative indices count from the end. With size 3, -1 becomes 2, while -4 becomes
                // -1 and fails the test below.
                if (index < 0) {
                    index += size;
                }
                // Tested after the shift, so one check covers both ends. It also has to come
                // before the cast to size_t, which would turn a negative index into a huge one.
                if (index < 0 || index >= size) {
                    // Python sees an IndexError, the exception its sequence protocol expects at
                    // the end of a sequence.
                    throw py::index_error(out_of_range);
                }
                // Returns a copy of one component. No __setitem__ is defined, so components are
                // changed by name (v.x = 1), not by index.
                return componentsOf(value)[static_cast<std::size_t>(index)];
            },
            py::arg("index"))
        .def("__iter__",
             [](const Value& value) {
                 // The components are copied into a tuple and the iterator runs over that.
                 // Changing the value during a loop therefore does not affect the loop, and the
                 // iterator keeps the tuple alive by itself.
                 py::tuple items(size);
                 const auto components = componentsOf(value);
                 for (Py_ssize_t i = 0; i < size; ++i) {
                     items[i] = py::float_(components[static_cast<std::size_t>(i)]);
                 }
                 return py::iter(items);
             })
        // Components compare as floats: a NaN makes two values unequal. The
        // values are mutable, hence not hashable.
        .def(
            "__eq__", [](const Value& a, const Value& b) { return componentsOf(a) == componentsOf(b); },
            py::is_operator(), py::arg("other"))
        .def(
            "__ne__", [](const Value& a, const Value& b) { return componentsOf(a) != componentsOf(b); },
            py::is_operator(), py::arg("other"));
}

}  // namespace

// Has to run before registerValueClasses, whose default arguments are members of these enums. Each
// Python member takes its number from the C++ enumerator. ErrorCode::None is bound as NoError
// because None is a keyword in Python and could not be written after the dot. No enum here asks
// for py::arithmetic, so members offer neither ordering nor the | operator; int(member) gives the
// number.
void registerEnums(py::module_& m) {
    // export_values also puts the members into the module itself, so both OpMode.NDOF and a plain
    // NDOF work. A new name here must therefore not clash with anything else at module level.
    py::enum_<OpMode>(m, "OpMode", "Operating modes of the chip (OPR_MODE register values).")
        .value("Config", OpMode::Config)
        .value("AccOnly", OpMode::AccOnly)
        .value("MagOnly", OpMode::MagOnly)
        .value("GyroOnly", OpMode::GyroOnly)
        .value("AccMag", OpMode::AccMag)
        .value("AccGyro", OpMode::AccGyro)
        .value("MagGyro", OpMode::MagGyro)
        .value("AMG", OpMode::AMG)
        .value("IMUPlus", OpMode::IMUPlus)
        .value("Compass", OpMode::Compass)
        .value("M4G", OpMode::M4G)
        .value("NDOF_FMC_Off", OpMode::NDOF_FMC_Off)
        .value("NDOF", OpMode::NDOF)
        .export_values();

    // Exports the same eight names as AxisMapSign below, and the later export replaces the earlier
    // one. Swapping the two blocks would silently change which type the module's P0..P7 have;
    // AxisMapConfig.P0 is reached through its class either way.
    py::enum_<AxisMapConfig>(m, "AxisMapConfig", "Axis placements P0..P7 as AXIS_MAP_CONFIG register values.")
        .value("P0", AxisMapConfig::P0)
        .value("P1", AxisMapConfig::P1)
        .value("P2", AxisMapConfig::P2)
        .value("P3", AxisMapConfig::P3)
        .value("P4", AxisMapConfig::P4)
        .value("P5", AxisMapConfig::P5)
        .value("P6", AxisMapConfig::P6)
        .value("P7", AxisMapConfig::P7)
        .export_values();

    // Exported after AxisMapConfig: the module-level P0..P7 are these members.
    py::enum_<AxisMapSign>(m, "AxisMapSign", "Axis placements P0..P7 as AXIS_MAP_SIGN register values.")
        .value("P0", AxisMapSign::P0)
        .value("P1", AxisMapSign::P1)
        .value("P2", AxisMapSign::P2)
        .value("P3", AxisMapSign::P3)
        .value("P4", AxisMapSign::P4)
        .value("P5", AxisMapSign::P5)
        .value("P6", AxisMapSign::P6)
        .value("P7", AxisMapSign::P7)
        .export_values();

    // The level given to a logger set with BNO055.set_logger; not exported,
    // so that Info, Warning and Error do not land in the module's namespace.
    py::enum_<LogLevel>(m, "LogLevel",
                        "Severity of a log line, as given to a logger set with BNO055.set_logger().\n\n"
                        "Not exported: the members are reached as LogLevel.Info and so on.")
        .value("Info", LogLevel::Info)
        .value("Warning", LogLevel::Warning)
        .value("Error", LogLevel::Error);

    // Not exported either: ErrorCode.Timeout and so on.
    py::enum_<ErrorCode>(m, "ErrorCode",
                         "Why a device's most recent failure happened; see BNO055.last_error().\n\n"
                         "Not exported: the members are reached as ErrorCode.Timeout and so on.")
        .value("NoError", ErrorCode::None)
        .value("NoBusNode", ErrorCode::NoBusNode)
        .value("PermissionDenied", ErrorCode::PermissionDenied)
        .value("NotI2cAdapter", ErrorCode::NotI2cAdapter)
        .value("NotSerialPort", ErrorCode::NotSerialPort)
        .value("NoAcknowledge", ErrorCode::NoAcknowledge)
        .value("Timeout", ErrorCode::Timeout)
        .value("BadReply", ErrorCode::BadReply)
        .value("WrongChip", ErrorCode::WrongChip)
        .value("BusError", ErrorCode::BusError)
        .value("TransportError", ErrorCode::TransportError);
    // Sensor settings' values; not exported (reached as AccelRange.G4 and so on).
    py::enum_<AccelRange>(m, "AccelRange", "Accelerometer range (ACC_CONFIG).")
        .value("G2", AccelRange::G2)
        .value("G4", AccelRange::G4)
        .value("G8", AccelRange::G8)
        .value("G16", AccelRange::G16);
    // Member names such as Hz250 resemble those of GyroBandwidth and MagRate, but the Python types
    // are separate and do not convert: AccelSettings(bandwidth=GyroBandwidth.Hz32) raises
    // TypeError.
    py::enum_<AccelBandwidth>(m, "AccelBandwidth", "Accelerometer bandwidth.")
        .value("Hz7_81", AccelBandwidth::Hz7_81)
        .value("Hz15_63", AccelBandwidth::Hz15_63)
        .value("Hz31_25", AccelBandwidth::Hz31_25)
        .value("Hz62_5", AccelBandwidth::Hz62_5)
        .value("Hz125", AccelBandwidth::Hz125)
        .value("Hz250", AccelBandwidth::Hz250)
        .value("Hz500", AccelBandwidth::Hz500)
        .value("Hz1000", AccelBandwidth::Hz1000);
    // Normal and Suspend occur in all three power mode enums, and DeepSuspend in this one and
    // GyroPowerMode. Exporting them would leave the module with just the last one registered under
    // each name.
    py::enum_<AccelPowerMode>(m, "AccelPowerMode", "Accelerometer power mode.")
        .value("Normal", AccelPowerMode::Normal)
        .value("Suspend", AccelPowerMode::Suspend)
        .value("LowPower1", AccelPowerMode::LowPower1)
        .value("Standby", AccelPowerMode::Standby)
        .value("LowPower2", AccelPowerMode::LowPower2)
        .value("DeepSuspend", AccelPowerMode::DeepSuspend);
    // Dps2000 is the default range of GyroSettings, so this enum has to be registered before that
    // class.
    py::enum_<GyroRange>(m, "GyroRange", "Gyroscope range (GYR_CONFIG_0).")
        .value("Dps2000", GyroRange::Dps2000)
        .value("Dps1000", GyroRange::Dps1000)
        .value("Dps500", GyroRange::Dps500)
        .value("Dps250", GyroRange::Dps250)
        .value("Dps125", GyroRange::Dps125);
    // The listing does not run by frequency, as Hz64 and Hz32 follow Hz12. That is harmless to the
    // values, which come from the enumerators and not from the position in this list.
    py::enum_<GyroBandwidth>(m, "GyroBandwidth", "Gyroscope bandwidth.")
        .value("Hz523", GyroBandwidth::Hz523)
        .value("Hz230", GyroBandwidth::Hz230)
        .value("Hz116", GyroBandwidth::Hz116)
        .value("Hz47", GyroBandwidth::Hz47)
        .value("Hz23", GyroBandwidth::Hz23)
        .value("Hz12", GyroBandwidth::Hz12)
        .value("Hz64", GyroBandwidth::Hz64)
        .value("Hz32", GyroBandwidth::Hz32);
    py::enum_<GyroPowerMode>(m, "GyroPowerMode", "Gyroscope power mode (GYR_CONFIG_1).")
        .value("Normal", GyroPowerMode::Normal)
        .value("FastPowerUp", GyroPowerMode::FastPowerUp)
        .value("DeepSuspend", GyroPowerMode::DeepSuspend)
        .value("Suspend", GyroPowerMode::Suspend)
        .value("AdvancedPowerSave", GyroPowerMode::AdvancedPowerSave);
    // Used for MagSettings.rate; the magnetometer has a rate and an operation mode where the other
    // two sensors have a range and a bandwidth.
    py::enum_<MagRate>(m, "MagRate", "Magnetometer output rate (MAG_CONFIG).")
        .value("Hz2", MagRate::Hz2)
        .value("Hz6", MagRate::Hz6)
        .value("Hz8", MagRate::Hz8)
        .value("Hz10", MagRate::Hz10)
        .value("Hz15", MagRate::Hz15)
        .value("Hz20", MagRate::Hz20)
        .value("Hz25", MagRate::Hz25)
        .value("Hz30", MagRate::Hz30);
    py::enum_<MagOperationMode>(m, "MagOperationMode", "Magnetometer operation mode.")
        .value("LowPower", MagOperationMode::LowPower)
        .value("Regular", MagOperationMode::Regular)
        .value("EnhancedRegular", MagOperationMode::EnhancedRegular)
        .value("HighAccuracy", MagOperationMode::HighAccuracy);
    // Unlike the accelerometer and gyroscope settings, which default to their Normal, MagSettings
    // defaults to Force from this enum.
    py::enum_<MagPowerMode>(m, "MagPowerMode", "Magnetometer power mode.")
        .value("Normal", MagPowerMode::Normal)
        .value("Sleep", MagPowerMode::Sleep)
        .value("Suspend", MagPowerMode::Suspend)
        .value("Force", MagPowerMode::Force);

    // Not exported either: the members are reached as InterruptSource.X.
    py::enum_<InterruptSource>(m, "InterruptSource", "The chip's interrupt sources; each value is its status bit.")
        .value("GyroAnyMotion", InterruptSource::GyroAnyMotion)
        .value("GyroHighRate", InterruptSource::GyroHighRate)
        .value("AccelHighG", InterruptSource::AccelHighG)
        .value("AccelAnyMotion", InterruptSource::AccelAnyMotion)
        .value("AccelNoMotion", InterruptSource::AccelNoMotion);
}

// Needs registerEnums to have run on the module. pybind11 converts a default such as
// AccelRange::G4 to a Python object while the constructor is being defined, and that fails for a
// type it does not know yet. Classes bound without a py::init cannot be created from Python; they
// come only from calls that return them.
void registerValueClasses(py::module_& m) {
    // Kept in a variable, unlike most classes below, because defineSequence has to add its methods
    // to the same class object afterwards.
    py::class_<Vector3> vector3(m, "Vector3", "Three components x, y, z; units depend on the reading (m/s², µT, rad/s, rad or degrees). "
                                       "For Euler angles x is roll, y pitch, z heading.");
    // Arguments left out are zero, so Vector3(z=1) is (0, 0, 1). Components are stored as float32:
    // after v.x = 0.1, reading v.x gives 0.10000000149011612 as a Python float, while the repr
    // shows 0.1.
    vector3.def(py::init<float, float, float>(), py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("x", &Vector3::x)
        .def_readwrite("y", &Vector3::y)
        .def_readwrite("z", &Vector3::z)
        .def("__repr__", &reprVector3);
    // The name is used just for the IndexError text, here "Vector3 index out of range".
    defineSequence(vector3, "Vector3");

    py::class_<Quaternion> quaternion(m, "Quaternion", "Orientation quaternion w, x, y, z (w the scalar part); the default is the identity rotation.");
    // Only w defaults to 1, which makes Quaternion() the identity rotation. Assigning a component
    // changes that one alone; the others are not rescaled to keep unit length.
    quaternion
        .def(py::init<float, float, float, float>(), py::arg("w") = 1.0f, py::arg("x") = 0.0f, py::arg("y") = 0.0f,
             py::arg("z") = 0.0f)
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z)
        .def("__repr__", &reprQuaternion);
    // Gives length 4, with index 0 being w and index 3 being z.
    defineSequence(quaternion, "Quaternion");

    // The fields can be written, but there is no constructor. is_fully_calibrated is bound as a
    // method and needs its parentheses; without them Python sees a bound method, which is always
    // true.
    py::class_<CalibrationStatus>(m, "CalibrationStatus",
                                 "Calibration levels 0..3 of the chip; returned by BNO055.get_calibration_status().")
        .def_readwrite("sys", &CalibrationStatus::sys, "The fusion system's level, 0..3.")
        .def_readwrite("gyro", &CalibrationStatus::gyro, "The gyroscope's level, 0..3.")
        .def_readwrite("accel", &CalibrationStatus::accel, "The accelerometer's level, 0..3.")
        .def_readwrite("mag", &CalibrationStatus::mag, "The magnetometer's level, 0..3.")
        .def("__repr__", &reprCalibrationStatus)
        .def("is_fully_calibrated", &CalibrationStatus::isFullyCalibrated, "True when all four levels are 3.");

    // Read-only throughout. The C++ member is sys_errno since errno is a macro there, while Python
    // can use the plain name. text is worked out from code at each access and is not stored.
    py::class_<ErrorInfo>(m, "ErrorInfo",
                         "The reason of a device's most recent failure: the code, the system's error number that "
                         "came with it (errno, 0 if none), for WrongChip the identity read (chip_id), and the "
                         "reason as text.")
        .def_readonly("code", &ErrorInfo::code)
        .def_readonly("errno", &ErrorInfo::sys_errno)
        .def_readonly("chip_id", &ErrorInfo::chip_id)
        .def_property_readonly("text", [](const ErrorInfo& e) { return std::string(errorText(e.code)); })
        .def("__repr__", [](const ErrorInfo& e) {
            // The leading std::string makes the + operators join text; a bare literal followed by
            // a C string would not compile. chip_id appears in decimal here, so an identity of
            // 0xA0 reads as chip_id=160, whereas ChipIdentity's repr uses hexadecimal.
            return std::string("<ErrorInfo ") + errorText(e.code) + " errno=" + std::to_string(e.sys_errno) +
                   " chip_id=" + std::to_string(e.chip_id) + ">";
        });

    // Each counter can be read and assigned as an attribute. The class has no constructor, so an
    // instance has to come from the library.
    py::class_<Diagnostics>(m, "Diagnostics",
                             "Bus failure counters; returned by BNO055.get_diagnostics(). They only grow: "
                             "write_failures and read_failures count one per failed attempt of a retrying register "
                             "write or read and one more per one that failed for good; reconnect_attempts counts "
                             "the recoveries started.")
        .def_readwrite("write_failures", &Diagnostics::write_failures)
        .def_readwrite("read_failures", &Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &Diagnostics::reconnect_attempts)
        .def("__repr__", &reprDiagnostics);

    // Record-typed properties return views into the parent (reference_internal).
    py::class_<BNO055::RawSensorData>(m, "RawSensorData",
                                      "One burst of the raw sensors: accel (m/s²), mag (µT), gyro (rad/s).\n\n"
                                      "The properties are views into this record.")
        .def_readwrite("accel", &BNO055::RawSensorData::accel, "Acceleration in m/s².")
        .def_readwrite("mag", &BNO055::RawSensorData::mag, "Magnetic field in µT.")
        .def_readwrite("gyro", &BNO055::RawSensorData::gyro, "Angular rate in rad/s.")
        .def("__repr__", &reprRawSensorData);

    // data is a whole RawSensorData record, and event.data is a view into the event that keeps it
    // alive. fired takes an InterruptSource member, not a bare number.
    py::class_<BNO055::InterruptEvent>(m, "InterruptEvent",
                                       "One edge of the interrupt line: data, the raw reading taken for it;\n"
        "status, the status byte (INT_STA as read, 0 when that read failed);\n"
        "timestamp_ns, the edge's kernel timestamp (CLOCK_MONOTONIC) on the GPIO\n"
        "character device, 0 on sysfs GPIO.")
        .def_readwrite("data", &BNO055::InterruptEvent::data)
        .def_readwrite("status", &BNO055::InterruptEvent::status)
        .def_readwrite("timestamp_ns", &BNO055::InterruptEvent::timestamp_ns)
        .def("fired", &BNO055::InterruptEvent::fired, py::arg("source"),
             "True when the source's bit is set in status.")
        .def("__repr__", [](const BNO055::InterruptEvent& e) {
            // The inner lambda returns a std::string, so the literal in front of it can be joined
            // with +. A status of 4 reads as status=0x04.
            return "<InterruptEvent status=0x" + [](unsigned v) {
                char t[8];
                // The padding keeps a byte at two digits, so a status of 0 shows as 0x00.
                std::snprintf(t, sizeof t, "%02X", v);
                return std::string(t);
            }(e.status) + " data=" + reprRawSensorData(e.data) + ">";
        });

    // The lambda fills the struct by position, so its three values must stay in the order of the
    // members. The repr takes each member's own Python text, as in range=AccelRange.G4, which
    // works only while the enums are registered.
    py::class_<AccelSettings>(m, "AccelSettings", "Accelerometer settings range, bandwidth and power; the defaults are the chip's after a reset.")
        .def(py::init([](AccelRange range, AccelBandwidth bandwidth, AccelPowerMode power) { return AccelSettings{range, bandwidth, power}; }),
             py::arg("range") = AccelRange::G4, py::arg("bandwidth") = AccelBandwidth::Hz62_5, py::arg("power") = AccelPowerMode::Normal)
        .def_readwrite("range", &AccelSettings::range)
        .def_readwrite("bandwidth", &AccelSettings::bandwidth)
        .def_readwrite("power", &AccelSettings::power)
        .def("__repr__", [](const AccelSettings& v) { return "<AccelSettings " + std::string("range=") + py::str(py::cast(v.range)).cast<std::string>() + " " + std::string("bandwidth=") + py::str(py::cast(v.bandwidth)).cast<std::string>() + " " + std::string("power=") + py::str(py::cast(v.power)).cast<std::string>() + ">"; });

    // Built like AccelSettings but with the gyroscope's own enum types, so settings for one sensor
    // cannot be passed the other's range or power by mistake.
    py::class_<GyroSettings>(m, "GyroSettings", "Gyroscope settings range, bandwidth and power; the defaults are the chip's after a reset.")
        .def(py::init([](GyroRange range, GyroBandwidth bandwidth, GyroPowerMode power) { return GyroSettings{range, bandwidth, power}; }),
             py::arg("range") = GyroRange::Dps2000, py::arg("bandwidth") = GyroBandwidth::Hz32, py::arg("power") = GyroPowerMode::Normal)
        .def_readwrite("range", &GyroSettings::range)
        .def_readwrite("bandwidth", &GyroSettings::bandwidth)
        .def_readwrite("power", &GyroSettings::power)
        .def("__repr__", [](const GyroSettings& v) { return "<GyroSettings " + std::string("range=") + py::str(py::cast(v.range)).cast<std::string>() + " " + std::string("bandwidth=") + py::str(py::cast(v.bandwidth)).cast<std::string>() + " " + std::string("power=") + py::str(py::cast(v.power)).cast<std::string>() + ">"; });

    // The second field is operation, not bandwidth, and the default power is Force. MagSettings()
    // prints as <MagSettings rate=MagRate.Hz10 operation=MagOperationMode.Regular
    // power=MagPowerMode.Force>.
    py::class_<MagSettings>(m, "MagSettings", "Magnetometer settings rate, operation and power; the defaults are the chip's after a reset.")
        .def(py::init([](MagRate rate, MagOperationMode operation, MagPowerMode power) { return MagSettings{rate, operation, power}; }),
             py::arg("rate") = MagRate::Hz10, py::arg("operation") = MagOperationMode::Regular, py::arg("power") = MagPowerMode::Force)
        .def_readwrite("rate", &MagSettings::rate)
        .def_readwrite("operation", &MagSettings::operation)
        .def_readwrite("power", &MagSettings::power)
        .def("__repr__", [](const MagSettings& v) { return "<MagSettings " + std::string("rate=") + py::str(py::cast(v.rate)).cast<std::string>() + " " + std::string("operation=") + py::str(py::cast(v.operation)).cast<std::string>() + " " + std::string("power=") + py::str(py::cast(v.power)).cast<std::string>() + ">"; });

    // The two text properties are looked up from the stored numbers on access, so text and number
    // cannot drift apart.
    py::class_<SystemStatus>(m, "SystemStatus", "SYS_STATUS, SYS_ERR and SYS_CLK_STATUS as read together.\n"
        "\n"
        "status (0 idle .. 6 running without fusion) and status_text; error\n"
        "(meaningful when status is 1, a system error) and error_text; clock_busy,\n"
        "true when the clock source cannot be configured now.")
        .def_readonly("status", &SystemStatus::status)
        .def_readonly("error", &SystemStatus::error)
        .def_readonly("clock_busy", &SystemStatus::clock_busy)
        .def_property_readonly(
            "status_text", [](const SystemStatus& s) { return std::string(SystemStatus::statusText(s.status)); })
        .def_property_readonly(
            "error_text", [](const SystemStatus& s) { return std::string(SystemStatus::errorText(s.error)); })
        .def("__repr__", [](const SystemStatus& s) {
            // Number and text are shown for both status and error, whatever the status is. "clock
            // busy" is added only when the flag is set, so its absence means false.
            return "<SystemStatus " + std::to_string(s.status) + " (" + SystemStatus::statusText(s.status) +
                   ") error " + std::to_string(s.error) + " (" + SystemStatus::errorText(s.error) + ")" +
                   (s.clock_busy ? " clock busy>" : ">");
        });

    // accel, mag, gyro, mcu and passed are member functions in C++ but properties in Python: write
    // result.passed, without parentheses.
    py::class_<SelfTestResult>(m, "SelfTestResult", "Which parts passed their self-test: bits is ST_RESULT as read (a set bit\n"
        "is a pass), accel, mag, gyro and mcu its four parts, passed all four.")
        .def_readonly("bits", &SelfTestResult::bits)
        .def_property_readonly("accel", &SelfTestResult::accel)
        .def_property_readonly("mag", &SelfTestResult::mag)
        .def_property_readonly("gyro", &SelfTestResult::gyro)
        .def_property_readonly("mcu", &SelfTestResult::mcu)
        .def_property_readonly("passed", &SelfTestResult::passed)
        .def("__repr__", [](const SelfTestResult& r) {
            // Spells the flags as Python does; std::to_string would print 1 and 0.
            auto b = [](bool v) { return v ? "True" : "False"; };
            return std::string("<SelfTestResult mcu=") + b(r.mcu()) + " accel=" + b(r.accel()) + " mag=" +
                   b(r.mag()) + " gyro=" + b(r.gyro()) + ">";
        });

    // All six fields are read-only. The values in the text above are the expected ones; nothing in
    // this class compares the fields with them.
    py::class_<ChipIdentity>(m, "ChipIdentity", "The identity registers: chip_id (0xA0), accel_id (0xFB), mag_id (0x32),\n"
        "gyro_id (0x0F), software_revision and bootloader_revision.")
        .def_readonly("chip_id", &ChipIdentity::chip_id)
        .def_readonly("accel_id", &ChipIdentity::accel_id)
        .def_readonly("mag_id", &ChipIdentity::mag_id)
        .def_readonly("gyro_id", &ChipIdentity::gyro_id)
        .def_readonly("software_revision", &ChipIdentity::software_revision)
        .def_readonly("bootloader_revision", &ChipIdentity::bootloader_revision)
        .def("__repr__", [](const ChipIdentity& id) {
            // With two digits per byte and four for the software revision the text is 72
            // characters long, and even six full 32-bit values would need just 106, so 128 leaves
            // room. If a field is added, count again, as snprintf would cut the text short.
            char t[128];
            std::snprintf(t, sizeof t,
                          "<ChipIdentity chip=0x%02X accel=0x%02X mag=0x%02X gyro=0x%02X sw=0x%04X bl=0x%02X>",
                          id.chip_id, id.accel_id, id.mag_id, id.gyro_id, id.software_revision,
                          id.bootloader_revision);
            return std::string(t);
        });

    // Can be created from Python, unlike RawSensorData. As record fields are views, data.accel.x =
    // 1 changes the record, and a = data.accel shows the new numbers after data.accel is assigned
    // again. To keep a reading, copy it first, for example with tuple(data.accel).
    py::class_<BNO055::AllData>(m, "AllData",
                                "Every output of the chip from one burst read.\n\n"
                                "The record-typed properties are views into this record.")
        .def(py::init<>())
        .def_readwrite("accel", &BNO055::AllData::accel, "Acceleration (gravity included) in m/s².")
        .def_readwrite("mag", &BNO055::AllData::mag, "Magnetic field in µT.")
        .def_readwrite("gyro", &BNO055::AllData::gyro, "Angular rate in rad/s.")
        .def_readwrite("euler", &BNO055::AllData::euler, "Euler angles in radians: x roll, y pitch, z heading.")
        .def_readwrite("linear_accel", &BNO055::AllData::linear_accel, "Acceleration without gravity in m/s².")
        .def_readwrite("gravity", &BNO055::AllData::gravity, "Gravity in m/s².")
        .def_readwrite("quat", &BNO055::AllData::quat, "Orientation quaternion, w first.")
        .def_readwrite("temp", &BNO055::AllData::temp, "Temperature in whole °C.")
        .def("__repr__", &reprAllData);
}

}  // namespace velorin::python
