// The C interface's handle and what its files share. Never installed.
#pragma once

#include <velorin/bno055.hpp>
#include <velorin/bno055_c.h>

#include <type_traits>
#include <utility>

// The handle's address is the address of the device it holds.
struct bno055 {
    template <class... Args>
    explicit bno055(Args&&... args) : dev(std::forward<Args>(args)...) {}

    velorin::BNO055 dev;
};

namespace velorin::capi {

inline bno055_vector3_t toC(const Vector3& v) noexcept { return {v.x, v.y, v.z}; }

inline bno055_raw_sensor_data_t toC(const BNO055::RawSensorData& d) noexcept {
    return {toC(d.accel), toC(d.mag), toC(d.gyro)};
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

}  // namespace velorin::capi
