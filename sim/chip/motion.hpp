// A moving virtual sensor: drives a Chip's output registers from a smooth
// orientation trajectory, on a thread of its own.
//
// Every output comes from one state at one instant, written as a whole
// 45-byte block, so a burst read never mixes two instants:
//   quaternion      the trajectory's orientation (sensor to world), 2^14 LSB/unit
//   Euler           heading (yaw about z, [0, 360)), roll (about x), pitch
//                   (about y) of that orientation, 16 LSB/degree; rotation
//                   order z-y-x, the convention of velorin::toEulerDegrees
//   gravity         g (world +z, what an accelerometer at rest reads) seen in
//                   the sensor frame, 100 LSB per m/s²
//   linear accel    a small smooth acceleration in the sensor frame
//   accel           gravity + linear acceleration
//   mag             the earth's field seen in the sensor frame, 16 LSB/µT
//   gyro            the body angular rate of the trajectory, 16 LSB per dps
//   temperature     a slow drift around a base value, °C
//
// The chip is followed the way the real one behaves: outputs freeze in CONFIG
// mode, the fusion outputs (Euler, quaternion, linear acceleration, gravity)
// freeze in the non-fusion modes, and updates come at the mode's fusion rate
// (100 Hz; M4G 50 Hz; COMPASS 20 Hz). Calibration levels rise to 3 only while
// a fusion mode runs, and start over after a reset or power loss; when a
// sensor reaches level 3 and its offset registers are still zero, the motion
// fills them with plausible offsets, as the chip does.
//
// Deterministic: the trajectory depends only on the seed and the time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/chip/api.hpp"
#include "sim/chip/chip.hpp"

namespace velorin::sim {

struct MotionSettings {
    std::uint32_t seed = 1;
    /// Time in a fusion mode until all four calibration levels are 3.
    std::chrono::milliseconds calibration_time{4000};
    double temperature_c = 24.0;
    /// The earth's field in the world frame (x north, y west, z up), µT.
    double field_north_ut = 20.0;
    double field_up_ut = -42.0;
    /// With a rest time, the sensor alternates: it moves for move_time
    /// (handled: the trajectory plus a light vibration, as in a hand), then
    /// rests for rest_time (held still where it stopped). A rest time of
    /// zero: it moves all the time, without vibration.
    std::chrono::milliseconds move_time{0};
    std::chrono::milliseconds rest_time{0};
};

/// One instant of the trajectory, in physical units.
struct MotionState {
    std::array<double, 4> quaternion{1.0, 0.0, 0.0, 0.0};  // w, x, y, z
    double heading_deg = 0.0;  // [0, 360)
    double roll_deg = 0.0;
    double pitch_deg = 0.0;
    std::array<double, 3> gravity{};       // m/s²
    std::array<double, 3> linear_accel{};  // m/s²
    std::array<double, 3> accel{};         // m/s²
    std::array<double, 3> mag{};           // µT
    std::array<double, 3> gyro_dps{};      // degrees per second
    double temperature_c = 0.0;
};

class VELORIN_SIM_API Motion {
public:
    static constexpr double STANDARD_GRAVITY = 9.80665;

    explicit Motion(std::shared_ptr<Chip> chip, MotionSettings settings = {});
    /// Stops the thread.
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

    /// Starts updating the chip (time 0 is now); false when already running.
    bool start();
    /// Stops and joins the thread; the registers keep the last values.
    void stop();
    bool running() const;

    /// A still sensor: while set, samples repeat the last one byte for byte.
    void setStill(bool still);

    /// Called on the motion thread after each update of the outputs, with no
    /// lock held. Set it before start.
    void setSampleHook(std::function<void()> hook);

    /// The trajectory at a time (seconds since start).
    MotionState stateAt(double seconds) const;
    /// What the sensor measures at a time (seconds since start): stateAt
    /// with the move/rest pattern of the settings applied.
    MotionState sampleAt(double seconds) const;
    /// Whether the sensor rests at that time (never without a rest time).
    bool restingAt(double seconds) const;
    /// The 45 output bytes (0x08..0x34) for a state.
    static OutputBlock encode(const MotionState& state);
    /// Calibration levels (sys, gyro, accel, mag) after this long in a fusion
    /// mode.
    std::array<std::uint8_t, 4> calibLevelsAfter(std::chrono::milliseconds in_fusion) const;

    /// One update as the thread makes it, for the given time since start;
    /// the thread calls this at the output rate.
    void step(double seconds);
    /// Updates made so far.
    std::uint64_t samples() const;

private:
    struct Trajectory {
        std::array<double, 3> amplitude_deg{};  // heading swing, roll, pitch
        std::array<double, 3> frequency_hz{};
        std::array<double, 3> phase{};
        double heading_base_deg = 0.0;
        double heading_drift_dps = 0.0;
        std::array<double, 3> linear_frequency_hz{};
        std::array<std::int16_t, 11> offsets{};  // the register order of the 22 bytes
    };

    void run();
    void writeOffsetsIfUnset(unsigned sensor);
    // The chip's sample source while its output clock runs: the outputs at
    // the sample's own production time.
    void produce(Clock::time_point time, std::uint8_t mode, OutputBlock& block) const;

    const std::shared_ptr<Chip> chip_;
    const MotionSettings settings_;
    Trajectory trajectory_;

    std::atomic<bool> running_{false};
    std::atomic<bool> still_{false};
    Clock::time_point start_time_{};  // written by start before the chip may call produce
    std::atomic<std::uint64_t> samples_{0};
    std::thread thread_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::function<void()> hook_;

    // Touched only by step (one thread at a time):
    Clock::duration in_fusion_{};
    double last_step_seconds_ = 0.0;
    unsigned seen_resets_ = 0;
    unsigned seen_power_cycles_ = 0;
    std::array<bool, 3> offsets_done_{};  // gyro, accel, mag
};

}  // namespace velorin::sim
