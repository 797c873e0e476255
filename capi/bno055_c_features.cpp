// C interface: the chip's interrupts, sensor settings, status and self-test,
// and the interrupt readers' other forms.
#include <velorin/bno055_c.h>

#include <stdexcept>

#include "handle.hpp"

namespace {

using velorin::BNO055;
using velorin::capi::toC;
using velorin::capi::RawCallbackAdaptor;
using velorin::capi::InterruptCallbackAdaptor;

// Each flag tests its own bit, so a caller can combine axes: BNO055_AXIS_X | BNO055_AXIS_Z gives
// {true, false, true}. Other bits are ignored, and 0 selects no axis.
velorin::InterruptAxes axesOf(unsigned axes) {
    return {(axes & BNO055_AXIS_X) != 0, (axes & BNO055_AXIS_Y) != 0, (axes & BNO055_AXIS_Z) != 0};
}

// Runs body on the device and turns the outcome into a result code, so that no exception crosses
// into C code. Success means that body returned without throwing. It runs before this function
// returns, which is why the callers' lambdas may capture their arguments by reference.
template <typename Body>
int configureResult(bno055_t* handle, Body body) noexcept {
    if (handle == nullptr) return BNO055_EINVAL;
    try {
        body(handle->dev);
        return BNO055_OK;
    } catch (const std::invalid_argument&) {
        // An argument the driver rejects gets the same code as a null handle; other exceptions end
        // in the handler below as BNO055_EFAIL.
        return BNO055_EINVAL;
    } catch (...) {
        return BNO055_EFAIL;
    }
}

// Shared by the settings setters and getters. arg is only tested for null here; f reaches the same
// struct through its own capture and can dereference it without another check. Unlike
// configureResult, it reports each kind of failure as plain false.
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

// A C caller can pass an integer that matches no enumerator, so the value is checked before it is
// cast to the driver's enum. A new source must be listed here too, or enabling and disabling it
// will return false.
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

// The braces fill the driver's settings by position, so the values must stay in the order of its
// fields. The same holds for the other configure functions below.
int bno055_configure_accel_any_motion(bno055_t* handle, double threshold_ms2, int samples, unsigned axes) noexcept {
    return configureResult(handle, [&](BNO055& d) { d.configureAccelAnyMotion({threshold_ms2, samples, axesOf(axes)}); });
}

// Both duration_s and samples are handed on whatever slow_motion says; nothing is chosen between
// them here.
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

// Numbers go to the driver as given. One that it refuses with std::invalid_argument comes back as
// BNO055_EINVAL through configureResult.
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
        // The cast keeps the number, so the C enumerators must have the same values as those of
        // velorin::InterruptSource.
        handle->dev.enableInterrupt(static_cast<velorin::InterruptSource>(source), route_to_pin);
        return true;
    } catch (...) {
        return false;
    }
}

// Applies the same source check as enabling does, so a value outside the C enum is turned away
// before the cast.
bool bno055_disable_interrupt(bno055_t* handle, bno055_interrupt_t source) noexcept {
    if (handle == nullptr || !validSource(source)) return false;
    try {
        handle->dev.disableInterrupt(static_cast<velorin::InterruptSource>(source));
        return true;
    } catch (...) {
        return false;
    }
}

// The byte is stored only after the driver call has returned, so a read that throws leaves *status
// as it was.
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
        // The driver's own result is passed on, so false can come from it as well as from a null
        // handle or an exception.
        return handle->dev.clearInterruptLatch();
    } catch (...) {
        return false;
    }
}

// s is dereferenced only inside the lambda, which settingsCall runs after its null check. The
// casts keep the raw numbers, so the C fields must use the driver enums' values.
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

// The magnetometer struct is laid out differently from the other two: rate, operation and power,
// in that order.
bool bno055_set_mag_settings(bno055_t* handle, const bno055_mag_settings_t* s) noexcept {
    return settingsCall(handle, s, [&](BNO055& d) {
        d.setMagSettings({static_cast<velorin::MagRate>(s->rate), static_cast<velorin::MagOperationMode>(s->operation),
                          static_cast<velorin::MagPowerMode>(s->power)});
    });
}

// The driver call comes before the assignment, so *s keeps its old contents if the call throws.
// Each enum goes back as the byte that the setter takes, so a struct read here can be changed and
// passed to bno055_set_accel_settings.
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

// A null handle gives false, the same answer as settings that are not in force.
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

// gpio_chip must be a null-terminated string and is tested first, since a string_view cannot be
// built from a null pointer. user_data may be null and is handed back untouched; what it points to
// must outlive the reading. The struct the callback receives is a local copy in the adaptor, valid
// only during that call.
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

// Differs from the raw form in its adaptor, which also gives the callback the event's status byte.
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

// The result is first taken into a local and then copied field by field, so a throwing call leaves
// *status unchanged.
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
        // The C struct is filled by position below, so its fields must stay in the order of this
        // list.
        const velorin::ChipIdentity id = handle->dev.getIdentity();
        *identity = {id.chip_id, id.accel_id, id.mag_id, id.gyro_id, id.software_revision, id.bootloader_revision};
        return true;
    } catch (...) {
        return false;
    }
}

// Hands out the bits of the result the driver gets, without asking for a new test;
// bno055_run_self_test does that.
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

// Needs no handle: the text depends only on the byte, such as the status field from
// bno055_get_system_status.
const char* bno055_system_status_text(uint8_t status) noexcept { return velorin::SystemStatus::statusText(status); }

const char* bno055_system_error_text(uint8_t error) noexcept { return velorin::SystemStatus::errorText(error); }

// Takes the pin as a number instead of a chip path and line, so only the handle and the callback
// can be null here.
bool bno055_start_interrupt_event_reading(bno055_t* handle, int gpio_pin, bno055_interrupt_callback_t callback,
                                          void* user_data) noexcept {
    if (handle == nullptr || callback == nullptr) return false;
    try {
        return handle->dev.startInterruptEventReading(gpio_pin, InterruptCallbackAdaptor{callback, user_data});
    } catch (...) {
        return false;
    }
}

}  // extern "C"
