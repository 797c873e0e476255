// C interface over velorin::BNO055. Every entry point is noexcept: driver
// calls that can throw (IMUError, allocation, thread creation) are wrapped and
// turned into the function's failure result.
#include <velorin/bno055_c.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <velorin/bno055.hpp>

#include "handle.hpp"


namespace {

using velorin::BNO055;
using velorin::capi::toC;
using velorin::capi::RawCallbackAdaptor;
using velorin::capi::InterruptCallbackAdaptor;

// The C records copy the driver's records field for field; keep the two
// layouts identical so that a C caller sees exactly the driver's values.
#define VELORIN_SAME_SLOT(CType, CppType, field)                                    \
    static_assert(offsetof(CType, field) == offsetof(CppType, field) &&             \
                      sizeof(CType::field) == sizeof(CppType::field),               \
                  #CType "." #field " differs from the driver's field in place or width")
// Adds the exact type to the place and width check. A signed and an unsigned field of one size
// would pass VELORIN_SAME_SLOT yet give a C caller different numbers.
#define VELORIN_SAME_FIELD(CType, CppType, field)                                   \
    VELORIN_SAME_SLOT(CType, CppType, field);                                       \
    static_assert(std::is_same_v<decltype(CType::field), decltype(CppType::field)>, \
                  #CType "." #field " differs from the driver's field in type")

// bno055_last_error and bno055_error_text pass ErrorCode across as a plain int, so the numbers
// must agree on both sides. Three codes are pinned here; a code added to the enum or moved in it
// needs its C constant changed too.
static_assert(BNO055_ERROR_NO_BUS_NODE == static_cast<int>(velorin::ErrorCode::NoBusNode) &&
              BNO055_ERROR_WRONG_CHIP == static_cast<int>(velorin::ErrorCode::WrongChip) &&
              BNO055_ERROR_TRANSPORT_ERROR == static_cast<int>(velorin::ErrorCode::TransportError));
// The size check covers what the field checks cannot name: a field added at the end of one struct
// leaves the other offsets equal but changes the size.
static_assert(sizeof(bno055_vector3_t) == sizeof(velorin::Vector3));
VELORIN_SAME_FIELD(bno055_vector3_t, velorin::Vector3, x);
VELORIN_SAME_FIELD(bno055_vector3_t, velorin::Vector3, y);
VELORIN_SAME_FIELD(bno055_vector3_t, velorin::Vector3, z);

static_assert(sizeof(bno055_quaternion_t) == sizeof(velorin::Quaternion));
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, w);
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, x);
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, y);
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, z);

// The members are themselves structs with different names on the two sides, so a type comparison
// would fail. Place and width are compared here, and the Vector3 checks above cover what lies
// inside.
static_assert(sizeof(bno055_raw_sensor_data_t) == sizeof(BNO055::RawSensorData));
VELORIN_SAME_SLOT(bno055_raw_sensor_data_t, BNO055::RawSensorData, accel);
VELORIN_SAME_SLOT(bno055_raw_sensor_data_t, BNO055::RawSensorData, mag);
VELORIN_SAME_SLOT(bno055_raw_sensor_data_t, BNO055::RawSensorData, gyro);

static_assert(sizeof(bno055_calibration_status_t) == sizeof(velorin::CalibrationStatus));
VELORIN_SAME_FIELD(bno055_calibration_status_t, velorin::CalibrationStatus, sys);
VELORIN_SAME_FIELD(bno055_calibration_status_t, velorin::CalibrationStatus, gyro);
VELORIN_SAME_FIELD(bno055_calibration_status_t, velorin::CalibrationStatus, accel);
VELORIN_SAME_FIELD(bno055_calibration_status_t, velorin::CalibrationStatus, mag);

static_assert(sizeof(bno055_diagnostics_t) == sizeof(velorin::Diagnostics));
VELORIN_SAME_FIELD(bno055_diagnostics_t, velorin::Diagnostics, write_failures);
VELORIN_SAME_FIELD(bno055_diagnostics_t, velorin::Diagnostics, read_failures);
VELORIN_SAME_FIELD(bno055_diagnostics_t, velorin::Diagnostics, reconnect_attempts);

#undef VELORIN_SAME_FIELD
#undef VELORIN_SAME_SLOT

// toOpMode casts an int to OpMode, and its range test is written for a one-byte enum. A wider
// underlying type has to stop the build here.
static_assert(std::is_same_v<std::underlying_type_t<velorin::OpMode>, std::uint8_t>);
// Modes cross the interface as numbers, with no translation table in toOpMode or bno055_get_mode,
// so each C constant has to equal its enumerator.
#define VELORIN_SAME_MODE(c_name, cpp_name) \
    static_assert(c_name == static_cast<int>(velorin::OpMode::cpp_name), #c_name)
VELORIN_SAME_MODE(BNO055_OPMODE_CONFIG, Config);
VELORIN_SAME_MODE(BNO055_OPMODE_ACCONLY, AccOnly);
VELORIN_SAME_MODE(BNO055_OPMODE_MAGONLY, MagOnly);
VELORIN_SAME_MODE(BNO055_OPMODE_GYRONLY, GyroOnly);
VELORIN_SAME_MODE(BNO055_OPMODE_ACCMAG, AccMag);
VELORIN_SAME_MODE(BNO055_OPMODE_ACCGYRO, AccGyro);
VELORIN_SAME_MODE(BNO055_OPMODE_MAGGYRO, MagGyro);
VELORIN_SAME_MODE(BNO055_OPMODE_AMG, AMG);
VELORIN_SAME_MODE(BNO055_OPMODE_IMUPLUS, IMUPlus);
VELORIN_SAME_MODE(BNO055_OPMODE_COMPASS, Compass);
VELORIN_SAME_MODE(BNO055_OPMODE_M4G, M4G);
VELORIN_SAME_MODE(BNO055_OPMODE_NDOF_FMC_OFF, NDOF_FMC_Off);
VELORIN_SAME_MODE(BNO055_OPMODE_NDOF, NDOF);
#undef VELORIN_SAME_MODE

constexpr std::string_view default_i2c_device = "/dev/i2c-1";


// Overloads of toC must stand above readInto. Its unqualified call sees the ones declared before
// it, and argument-dependent lookup searches velorin but neither this unnamed namespace nor
// velorin::capi.
bno055_quaternion_t toC(const velorin::Quaternion& q) noexcept { return {q.w, q.x, q.y, q.z}; }

// Lets readInto treat the temperature like the struct results; an int8_t has no associated
// namespace, so this overload is found purely by its position above the template.
std::int8_t toC(std::int8_t t) noexcept { return t; }


// The initialisers are positional and follow the C struct's order. Swapping two of these
// equal-typed fields would still compile, because the layout checks do not look at this line.
bno055_calibration_status_t toC(const velorin::CalibrationStatus& s) noexcept {
    return {s.sys, s.gyro, s.accel, s.mag};
}

bno055_diagnostics_t toC(const velorin::Diagnostics& d) noexcept {
    return {d.write_failures, d.read_failures, d.reconnect_attempts};
}

// Only the thirteen operating modes (0x00 to 0x0C): anything else is refused
// rather than written (an int above a byte would alias another mode once
// narrowed; a byte above 0x0C is no mode of the chip).
std::optional<velorin::OpMode> toOpMode(int mode) noexcept {
    // The full int is tested before the cast. For example 268 is 0x10C; narrowed to a byte it
    // would become 0x0C and pass for a real mode.
    if (mode < 0 || mode > 0x0C) return std::nullopt;
    return static_cast<velorin::OpMode>(mode);
}

// Runs one non-throwing getter; the output is written only on success.
template <class Out, class Getter>
bool readInto(bno055_t* handle, Out* out, Getter getter) noexcept {
    // There is no try block here, so a getter that threw would end the program through noexcept.
    // Pass the driver's Noexcept getters; calls that can throw need their own wrapper, as in
    // bno055_get_calibration_status.
    if (handle == nullptr || out == nullptr) return false;
    // The parentheses are required: a call binds tighter than .*, so without them the member
    // pointer itself would be called.
    auto value = (handle->dev.*getter)();
    // An empty result leaves *out as it was, so a caller that ignores the return value keeps
    // seeing its previous reading.
    if (!value) return false;
    *out = toC(*value);
    return true;
}

}  // namespace

extern "C" {

bno055_t* bno055_create_i2c(uint8_t address, const char* device) noexcept {
    try {
        // Building a string_view from a null pointer is undefined, so null is replaced by the
        // default node before any view is made.
        const std::string_view path =
            device != nullptr ? std::string_view(device) : default_i2c_device;
        // The caller owns the handle and gives it back through bno055_destroy. If the device's
        // constructor throws, new releases the memory itself and the catch turns the exception
        // into null.
        return new bno055(address, path);
    } catch (...) {
        return nullptr;
    }
}

bno055_t* bno055_create_uart(const char* port, int baud) noexcept {
    try {
        BNO055::UARTConfig config;
        // A null port keeps the port that UARTConfig starts with. The baud rate has no such
        // fallback: whatever the caller passes, zero included, replaces the default.
        if (port != nullptr) config.port = port;
        config.baudrate = baud;
        return new bno055(config);
    } catch (...) {
        return nullptr;
    }
}

// Null is allowed, as delete ignores it. The device's destructor runs here, so its reader threads
// are stopped before this returns, and the handle must not be used afterwards.
void bno055_destroy(bno055_t* handle) noexcept { delete handle; }

bool bno055_begin(bno055_t* handle, int mode) noexcept {
    const auto op_mode = toOpMode(mode);
    // A null handle or refused mode returns before the device is touched, so bno055_last_error
    // still reports whatever it held before this call.
    if (handle == nullptr || !op_mode) return false;
    try {
        return handle->dev.begin(*op_mode);
    } catch (...) {
        return false;
    }
}

bool bno055_attach_or_begin(bno055_t* handle, int mode) noexcept {
    const auto op_mode = toOpMode(mode);
    if (handle == nullptr || !op_mode) return false;
    try {
        return handle->dev.attachOrBegin(*op_mode);
    } catch (...) {
        return false;
    }
}

bool bno055_reset(bno055_t* handle) noexcept {
    if (handle == nullptr) return false;
    try {
        return handle->dev.reset();
    } catch (...) {
        return false;
    }
}

// With no return value, a refused mode and a throwing driver call look the same to the caller as
// success; bno055_get_mode shows which mode is in force.
void bno055_set_mode(bno055_t* handle, int mode) noexcept {
    const auto op_mode = toOpMode(mode);
    if (handle == nullptr || !op_mode) return;
    try {
        handle->dev.setMode(*op_mode);
    } catch (...) {
    }
}

// A null handle or an exception gives 0, which is also the number of the lowest operating mode.
int bno055_get_mode(bno055_t* handle) noexcept {
    if (handle == nullptr) return 0;
    try {
        return static_cast<int>(handle->dev.getMode());
    } catch (...) {
        return 0;
    }
}

void bno055_set_ext_crystal_use(bno055_t* handle, bool use) noexcept {
    if (handle == nullptr) return;
    // The exception has to stop here even though nothing can be reported: leaving a noexcept
    // function would call std::terminate, and C callers cannot catch it.
    try {
        handle->dev.setExtCrystalUse(use);
    } catch (...) {
    }
}

void bno055_enter_suspend_mode(bno055_t* handle) noexcept {
    if (handle == nullptr) return;
    try {
        handle->dev.enterSuspendMode();
    } catch (...) {
    }
}

void bno055_enter_normal_mode(bno055_t* handle) noexcept {
    if (handle == nullptr) return;
    try {
        handle->dev.enterNormalMode();
    } catch (...) {
    }
}

// This getter and those down to bno055_get_raw_sensor_data differ in the member pointer they hand
// to readInto; Out and the toC overload follow from the argument types.
bool bno055_get_accelerometer(bno055_t* handle, bno055_vector3_t* out) noexcept {
    return readInto(handle, out, &BNO055::getAccelerometerNoexcept);
}

bool bno055_get_magnetometer(bno055_t* handle, bno055_vector3_t* out) noexcept {
    return readInto(handle, out, &BNO055::getMagnetometerNoexcept);
}

bool bno055_get_gyroscope(bno055_t* handle, bno055_vector3_t* out) noexcept {
    return readInto(handle, out, &BNO055::getGyroscopeNoexcept);
}

bool bno055_get_euler_angles(bno055_t* handle, bno055_vector3_t* out) noexcept {
    return readInto(handle, out, &BNO055::getEulerAnglesNoexcept);
}

bool bno055_get_linear_acceleration(bno055_t* handle, bno055_vector3_t* out) noexcept {
    return readInto(handle, out, &BNO055::getLinearAccelerationNoexcept);
}

bool bno055_get_gravity(bno055_t* handle, bno055_vector3_t* out) noexcept {
    return readInto(handle, out, &BNO055::getGravityNoexcept);
}

bool bno055_get_quaternion(bno055_t* handle, bno055_quaternion_t* out) noexcept {
    return readInto(handle, out, &BNO055::getQuaternionNoexcept);
}

bool bno055_get_temperature(bno055_t* handle, int8_t* out) noexcept {
    return readInto(handle, out, &BNO055::getTemperatureNoexcept);
}

bool bno055_get_raw_sensor_data(bno055_t* handle, bno055_raw_sensor_data_t* out) noexcept {
    return readInto(handle, out, &BNO055::getRawSensorDataNoexcept);
}

// getCalibrationStatus returns a plain value and may throw, so readInto does not fit. The
// assignment happens after the call has returned, so a throw leaves *out unchanged.
bool bno055_get_calibration_status(bno055_t* handle, bno055_calibration_status_t* out) noexcept {
    if (handle == nullptr || out == nullptr) return false;
    try {
        *out = toC(handle->dev.getCalibrationStatus());
        return true;
    } catch (...) {
        return false;
    }
}

// Fetches the status anew and needs 3 in all four fields; 3, 3, 2, 3 gives false. False also
// covers a null handle and a failed call.
bool bno055_is_fully_calibrated(bno055_t* handle) noexcept {
    if (handle == nullptr) return false;
    try {
        return handle->dev.getCalibrationStatus().isFullyCalibrated();
    } catch (...) {
        return false;
    }
}

bool bno055_attach(bno055_t* handle) noexcept {
    if (handle == nullptr) return false;
    try {
        return handle->dev.attach();
    } catch (...) {
        return false;
    }
}

int bno055_last_error(bno055_t* handle, int* sys_errno, uint8_t* chip_id) noexcept {
    // One snapshot feeds the return value and both outputs, so the three belong to the same
    // failure. A null handle yields a default ErrorInfo, and either output pointer may be null.
    const velorin::ErrorInfo e = handle != nullptr ? handle->dev.lastError() : velorin::ErrorInfo{};
    if (sys_errno != nullptr) *sys_errno = e.sys_errno;
    if (chip_id != nullptr) *chip_id = e.chip_id;
    return static_cast<int>(e.code);
}

const char* bno055_version(void) noexcept { return velorin::version(); }

const char* bno055_error_text(int code) noexcept {
    // The range is tested on the int, so a number outside the enum does not reach the cast.
    // TransportError has to stay the highest code, or later ones would read as "unknown".
    if (code < 0 || code > static_cast<int>(velorin::ErrorCode::TransportError)) return "unknown";
    return velorin::errorText(static_cast<velorin::ErrorCode>(code));
}

bool bno055_get_diagnostics(bno055_t* handle, bno055_diagnostics_t* out) noexcept {
    if (handle == nullptr || out == nullptr) return false;
    try {
        *out = toC(handle->dev.getDiagnostics());
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_save_calibration_file(bno055_t* handle, const char* path) noexcept {
    // A null path is refused here, before the driver has to make a string of it.
    if (handle == nullptr || path == nullptr) return false;
    try {
        return handle->dev.saveCalibrationFile(path);
    } catch (...) {
        return false;
    }
}

bool bno055_load_calibration_file(bno055_t* handle, const char* path) noexcept {
    if (handle == nullptr || path == nullptr) return false;
    try {
        return handle->dev.loadCalibrationFile(path);
    } catch (...) {
        return false;
    }
}

void bno055_enable_auto_calibration(bno055_t* handle, const char* path) noexcept {
    if (handle == nullptr || path == nullptr) return;
    try {
        handle->dev.enableAutoCalibration(path);
    } catch (...) {
    }
}

void bno055_disable_auto_calibration(bno055_t* handle) noexcept {
    if (handle == nullptr) return;
    try {
        handle->dev.disableAutoCalibration();
    } catch (...) {
    }
}

bool bno055_start_interrupt_driven_reading(bno055_t* handle, int gpio_pin,
                                           bno055_raw_data_callback_t callback,
                                           void* user_data) noexcept {
    // The adaptor calls through the pointer without testing it, so null has to be refused here. A
    // null user_data is fine: it is handed back untouched.
    if (handle == nullptr || callback == nullptr) return false;
    try {
        // The callback receives a pointer to a local copy inside the adaptor, valid for that one
        // call, so it must copy what it wants to keep. user_data has to outlive the reading.
        return handle->dev.startInterruptDrivenReading(gpio_pin,
                                                       RawCallbackAdaptor{callback, user_data});
    } catch (...) {
        return false;
    }
}

void bno055_stop_interrupt_driven_reading(bno055_t* handle) noexcept {
    if (handle == nullptr) return;
    try {
        handle->dev.stopInterruptDrivenReading();
    } catch (...) {
    }
}

bno055_vector3_t bno055_to_euler_degrees(const bno055_quaternion_t* q) noexcept {
    // Needs no device, so there is no handle to check; null gives three zeros, which a real
    // orientation can also produce.
    if (q == nullptr) return {0.0f, 0.0f, 0.0f};
    return toC(velorin::toEulerDegrees(velorin::Quaternion{q->w, q->x, q->y, q->z}));
}

}  // extern "C"
