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

// The handle's address is the address of the device it holds.
struct bno055 {
    template <class... Args>
    explicit bno055(Args&&... args) : dev(std::forward<Args>(args)...) {}

    velorin::BNO055 dev;
};

namespace {

using velorin::BNO055;

// The C records copy the driver's records field for field; keep the two
// layouts identical so that a C caller sees exactly the driver's values.
#define VELORIN_SAME_SLOT(CType, CppType, field)                                    \
    static_assert(offsetof(CType, field) == offsetof(CppType, field) &&             \
                      sizeof(CType::field) == sizeof(CppType::field),               \
                  #CType "." #field " differs from the driver's field in place or width")
#define VELORIN_SAME_FIELD(CType, CppType, field)                                   \
    VELORIN_SAME_SLOT(CType, CppType, field);                                       \
    static_assert(std::is_same_v<decltype(CType::field), decltype(CppType::field)>, \
                  #CType "." #field " differs from the driver's field in type")

static_assert(BNO055_ERROR_NO_BUS_NODE == static_cast<int>(velorin::ErrorCode::NoBusNode) &&
              BNO055_ERROR_WRONG_CHIP == static_cast<int>(velorin::ErrorCode::WrongChip) &&
              BNO055_ERROR_TRANSPORT_ERROR == static_cast<int>(velorin::ErrorCode::TransportError));
static_assert(sizeof(bno055_vector3_t) == sizeof(velorin::Vector3));
VELORIN_SAME_FIELD(bno055_vector3_t, velorin::Vector3, x);
VELORIN_SAME_FIELD(bno055_vector3_t, velorin::Vector3, y);
VELORIN_SAME_FIELD(bno055_vector3_t, velorin::Vector3, z);

static_assert(sizeof(bno055_quaternion_t) == sizeof(velorin::Quaternion));
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, w);
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, x);
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, y);
VELORIN_SAME_FIELD(bno055_quaternion_t, velorin::Quaternion, z);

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

static_assert(std::is_same_v<std::underlying_type_t<velorin::OpMode>, std::uint8_t>);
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

bno055_vector3_t toC(const velorin::Vector3& v) noexcept { return {v.x, v.y, v.z}; }

bno055_quaternion_t toC(const velorin::Quaternion& q) noexcept { return {q.w, q.x, q.y, q.z}; }

std::int8_t toC(std::int8_t t) noexcept { return t; }

bno055_raw_sensor_data_t toC(const BNO055::RawSensorData& d) noexcept {
    return {toC(d.accel), toC(d.mag), toC(d.gyro)};
}

bno055_calibration_status_t toC(const velorin::CalibrationStatus& s) noexcept {
    return {s.sys, s.gyro, s.accel, s.mag};
}

bno055_diagnostics_t toC(const velorin::Diagnostics& d) noexcept {
    return {d.write_failures, d.read_failures, d.reconnect_attempts};
}

// The mode register is one byte. An int outside it would alias another mode
// once narrowed, so it is refused rather than written.
std::optional<velorin::OpMode> toOpMode(int mode) noexcept {
    if (mode < 0 || mode > 0xFF) return std::nullopt;
    return static_cast<velorin::OpMode>(mode);
}

// Runs one non-throwing getter; the output is written only on success.
template <class Out, class Getter>
bool readInto(bno055_t* handle, Out* out, Getter getter) noexcept {
    if (handle == nullptr || out == nullptr) return false;
    auto value = (handle->dev.*getter)();
    if (!value) return false;
    *out = toC(*value);
    return true;
}

// What the interrupt-driven reader calls: holds only the C function and its
// user_data, so the driver's callable stores it without allocating.
struct RawCallbackAdaptor {
    bno055_raw_data_callback_t callback;
    void* user_data;

    void operator()(const BNO055::RawSensorData& data) const {
        const bno055_raw_sensor_data_t copy = toC(data);
        callback(&copy, user_data);
    }
};
static_assert(sizeof(RawCallbackAdaptor) == 2 * sizeof(void*));
static_assert(std::is_trivially_copyable_v<RawCallbackAdaptor>);

struct InterruptCallbackAdaptor {
    bno055_interrupt_callback_t callback;
    void* user_data;

    void operator()(const BNO055::InterruptEvent& event) const {
        const bno055_raw_sensor_data_t copy = toC(event.data);
        callback(&copy, event.status, user_data);
    }
};

velorin::InterruptAxes axesOf(unsigned axes) {
    return {(axes & BNO055_AXIS_X) != 0, (axes & BNO055_AXIS_Y) != 0, (axes & BNO055_AXIS_Z) != 0};
}

template <typename Body>
int configureResult(bno055_t* handle, Body body) noexcept {
    if (handle == nullptr) return BNO055_EINVAL;
    try {
        body(handle->dev);
        return BNO055_OK;
    } catch (const std::invalid_argument&) {
        return BNO055_EINVAL;
    } catch (...) {
        return BNO055_EFAIL;
    }
}

template <typename F>
bool settingsCall(bno055_t* handle, const void* arg, F f) noexcept {
    if (handle == nullptr || arg == nullptr) return false;
    try {
        f(handle->dev);
        return true;
    } catch (...) {
        return false;
    }
}

bool validSource(bno055_interrupt_t source) {
    switch (source) {
    case BNO055_INT_GYRO_ANY_MOTION:
    case BNO055_INT_GYRO_HIGH_RATE:
    case BNO055_INT_ACCEL_HIGH_G:
    case BNO055_INT_ACCEL_ANY_MOTION:
    case BNO055_INT_ACCEL_NO_MOTION:
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int bno055_configure_accel_any_motion(bno055_t* handle, double threshold_ms2, int samples, unsigned axes) noexcept {
    return configureResult(handle, [&](BNO055& d) { d.configureAccelAnyMotion({threshold_ms2, samples, axesOf(axes)}); });
}

int bno055_configure_accel_no_motion(bno055_t* handle, double threshold_ms2, double duration_s, bool slow_motion,
                                     int samples, unsigned axes) noexcept {
    return configureResult(handle, [&](BNO055& d) {
        d.configureAccelNoMotion({threshold_ms2, duration_s, slow_motion, samples, axesOf(axes)});
    });
}

int bno055_configure_accel_high_g(bno055_t* handle, double threshold_ms2, double duration_s, unsigned axes) noexcept {
    return configureResult(handle,
                           [&](BNO055& d) { d.configureAccelHighG({threshold_ms2, duration_s, axesOf(axes)}); });
}

int bno055_configure_gyro_any_motion(bno055_t* handle, double threshold_dps, int samples, int awake_duration,
                                     bool filtered, unsigned axes) noexcept {
    return configureResult(handle, [&](BNO055& d) {
        d.configureGyroAnyMotion({threshold_dps, samples, awake_duration, filtered, axesOf(axes)});
    });
}

int bno055_configure_gyro_high_rate(bno055_t* handle, double threshold_dps, double duration_s, int hysteresis,
                                    bool filtered, unsigned axes) noexcept {
    return configureResult(handle, [&](BNO055& d) {
        d.configureGyroHighRate({threshold_dps, duration_s, hysteresis, filtered, axesOf(axes)});
    });
}

bool bno055_enable_interrupt(bno055_t* handle, bno055_interrupt_t source, bool route_to_pin) noexcept {
    if (handle == nullptr || !validSource(source)) return false;
    try {
        handle->dev.enableInterrupt(static_cast<velorin::InterruptSource>(source), route_to_pin);
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_disable_interrupt(bno055_t* handle, bno055_interrupt_t source) noexcept {
    if (handle == nullptr || !validSource(source)) return false;
    try {
        handle->dev.disableInterrupt(static_cast<velorin::InterruptSource>(source));
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_read_interrupt_status(bno055_t* handle, uint8_t* status) noexcept {
    if (handle == nullptr || status == nullptr) return false;
    try {
        *status = handle->dev.readInterruptStatus();
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_clear_interrupt_latch(bno055_t* handle) noexcept {
    if (handle == nullptr) return false;
    try {
        return handle->dev.clearInterruptLatch();
    } catch (...) {
        return false;
    }
}

bool bno055_set_accel_settings(bno055_t* handle, const bno055_accel_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        d.setAccelSettings({static_cast<velorin::AccelRange>(s->range), static_cast<velorin::AccelBandwidth>(s->bandwidth),
                            static_cast<velorin::AccelPowerMode>(s->power)});
    });
}

bool bno055_set_gyro_settings(bno055_t* handle, const bno055_gyro_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        d.setGyroSettings({static_cast<velorin::GyroRange>(s->range), static_cast<velorin::GyroBandwidth>(s->bandwidth),
                           static_cast<velorin::GyroPowerMode>(s->power)});
    });
}

bool bno055_set_mag_settings(bno055_t* handle, const bno055_mag_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        d.setMagSettings({static_cast<velorin::MagRate>(s->rate), static_cast<velorin::MagOperationMode>(s->operation),
                          static_cast<velorin::MagPowerMode>(s->power)});
    });
}

bool bno055_get_accel_settings(bno055_t* handle, bno055_accel_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        const auto v = d.getAccelSettings();
        *s = {static_cast<uint8_t>(v.range), static_cast<uint8_t>(v.bandwidth), static_cast<uint8_t>(v.power)};
    });
}

bool bno055_get_gyro_settings(bno055_t* handle, bno055_gyro_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        const auto v = d.getGyroSettings();
        *s = {static_cast<uint8_t>(v.range), static_cast<uint8_t>(v.bandwidth), static_cast<uint8_t>(v.power)};
    });
}

bool bno055_get_mag_settings(bno055_t* handle, bno055_mag_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        const auto v = d.getMagSettings();
        *s = {static_cast<uint8_t>(v.rate), static_cast<uint8_t>(v.operation), static_cast<uint8_t>(v.power)};
    });
}

bool bno055_sensor_settings_in_force(bno055_t* handle) noexcept {
    return handle != nullptr && handle->dev.sensorSettingsInForce();
}

bool bno055_get_output_rate(bno055_t* handle, double* hz) noexcept {
    if (handle == nullptr || hz == nullptr) return false;
    try {
        *hz = handle->dev.outputRate();
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_start_interrupt_driven_reading_chardev(bno055_t* handle, const char* gpio_chip, unsigned line,
                                                   bno055_raw_data_callback_t callback, void* user_data) noexcept {
    if (handle == nullptr || gpio_chip == nullptr || callback == nullptr) return false;
    try {
        return handle->dev.startInterruptDrivenReading(std::string_view(gpio_chip), line,
                                                       RawCallbackAdaptor{callback, user_data});
    } catch (...) {
        return false;
    }
}

bool bno055_start_interrupt_event_reading_chardev(bno055_t* handle, const char* gpio_chip, unsigned line,
                                                  bno055_interrupt_callback_t callback, void* user_data) noexcept {
    if (handle == nullptr || gpio_chip == nullptr || callback == nullptr) return false;
    try {
        return handle->dev.startInterruptEventReading(std::string_view(gpio_chip), line,
                                                      InterruptCallbackAdaptor{callback, user_data});
    } catch (...) {
        return false;
    }
}

bool bno055_get_system_status(bno055_t* handle, bno055_system_status_t* status) noexcept {
    if (handle == nullptr || status == nullptr) return false;
    try {
        const velorin::SystemStatus s = handle->dev.getSystemStatus();
        *status = {s.status, s.error, s.clock_busy};
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_get_identity(bno055_t* handle, bno055_identity_t* identity) noexcept {
    if (handle == nullptr || identity == nullptr) return false;
    try {
        const velorin::ChipIdentity id = handle->dev.getIdentity();
        *identity = {id.chip_id, id.accel_id, id.mag_id, id.gyro_id, id.software_revision, id.bootloader_revision};
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_get_self_test_result(bno055_t* handle, uint8_t* bits) noexcept {
    if (handle == nullptr || bits == nullptr) return false;
    try {
        *bits = handle->dev.getSelfTestResult().bits;
        return true;
    } catch (...) {
        return false;
    }
}

bool bno055_run_self_test(bno055_t* handle, uint8_t* bits) noexcept {
    if (handle == nullptr || bits == nullptr) return false;
    try {
        *bits = handle->dev.runSelfTest().bits;
        return true;
    } catch (...) {
        return false;
    }
}

const char* bno055_system_status_text(uint8_t status) noexcept { return velorin::SystemStatus::statusText(status); }

const char* bno055_system_error_text(uint8_t error) noexcept { return velorin::SystemStatus::errorText(error); }

bool bno055_start_interrupt_event_reading(bno055_t* handle, int gpio_pin, bno055_interrupt_callback_t callback,
                                          void* user_data) noexcept {
    if (handle == nullptr || callback == nullptr) return false;
    try {
        return handle->dev.startInterruptEventReading(gpio_pin, InterruptCallbackAdaptor{callback, user_data});
    } catch (...) {
        return false;
    }
}


bno055_t* bno055_create_i2c(uint8_t address, const char* device) noexcept {
    try {
        const std::string_view path =
            device != nullptr ? std::string_view(device) : default_i2c_device;
        return new bno055(address, path);
    } catch (...) {
        return nullptr;
    }
}

bno055_t* bno055_create_uart(const char* port, int baud) noexcept {
    try {
        BNO055::UARTConfig config;
        if (port != nullptr) config.port = port;
        config.baudrate = baud;
        return new bno055(config);
    } catch (...) {
        return nullptr;
    }
}

void bno055_destroy(bno055_t* handle) noexcept { delete handle; }

bool bno055_begin(bno055_t* handle, int mode) noexcept {
    const auto op_mode = toOpMode(mode);
    if (handle == nullptr || !op_mode) return false;
    try {
        return handle->dev.begin(*op_mode);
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

void bno055_set_mode(bno055_t* handle, int mode) noexcept {
    const auto op_mode = toOpMode(mode);
    if (handle == nullptr || !op_mode) return;
    try {
        handle->dev.setMode(*op_mode);
    } catch (...) {
    }
}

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

bool bno055_get_calibration_status(bno055_t* handle, bno055_calibration_status_t* out) noexcept {
    if (handle == nullptr || out == nullptr) return false;
    try {
        *out = toC(handle->dev.getCalibrationStatus());
        return true;
    } catch (...) {
        return false;
    }
}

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
    const velorin::ErrorInfo e = handle != nullptr ? handle->dev.lastError() : velorin::ErrorInfo{};
    if (sys_errno != nullptr) *sys_errno = e.sys_errno;
    if (chip_id != nullptr) *chip_id = e.chip_id;
    return static_cast<int>(e.code);
}

const char* bno055_error_text(int code) noexcept {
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
    if (handle == nullptr || callback == nullptr) return false;
    try {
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
    if (q == nullptr) return {0.0f, 0.0f, 0.0f};
    return toC(velorin::toEulerDegrees(velorin::Quaternion{q->w, q->x, q->y, q->z}));
}

}  // extern "C"
