// Helpers for tests that run the driver against the virtual chip.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velorin/bno055.hpp>

#include "sim/chip/chip.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/fronts/transport.hpp"
#include "sim/vfs/vfs.hpp"

namespace velorin::test {

/// A virtual chip that boots 5 ms after a reset (the real chip takes 650 ms).
inline std::shared_ptr<sim::Chip> makeChip(std::chrono::milliseconds boot_time = std::chrono::milliseconds(5)) {
    auto chip = std::make_shared<sim::Chip>();
    chip->setBootTime(boot_time);
    return chip;
}

/// Records log lines; copies share one record, so the logger stays valid
/// however long the device lives.
class LogCapture {
public:
    using Line = std::pair<LogLevel, std::string>;

    BNO055::Logger logger() const {
        return [state = state_](LogLevel level, std::string_view text) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(level, std::string(text));
        };
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    /// Lines containing text.
    int count(std::string_view text) const {
        std::lock_guard lock(state_->mutex);
        int n = 0;
        for (const auto& line : state_->lines) n += line.second.find(text) != std::string::npos;
        return n;
    }
    bool contains(std::string_view text) const { return count(text) > 0; }
    /// Lines that are exactly this level and text.
    std::size_t count(LogLevel level, std::string_view text) const {
        std::lock_guard lock(state_->mutex);
        std::size_t n = 0;
        for (const auto& line : state_->lines) n += line.first == level && line.second == text;
        return n;
    }
    bool contains(LogLevel level, std::string_view text) const { return count(level, text) > 0; }
    std::vector<Line> entries() const { return lines(); }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// A device on a SimTransport over chip, logging into log.
struct SimDevice {
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<sim::TransportRecord> transport;
    LogCapture log;
    BNO055 imu;
};

inline SimDevice makeDevice(std::shared_ptr<sim::Chip> chip = makeChip()) {
    auto transport = std::make_unique<sim::SimTransport>(chip);
    auto record = transport->record();
    LogCapture log;
    BNO055 imu(std::move(transport));
    imu.setLogger(log.logger());
    return SimDevice{std::move(chip), std::move(record), std::move(log), std::move(imu)};
}

/// A virtual i2c-dev node with a unique path, removed at scope end. Served
/// only when the preload shim is active (sim::preloadActive()).
class ScopedI2cBus {
public:
    explicit ScopedI2cBus(std::shared_ptr<sim::Chip> chip = makeChip(),
                          std::uint8_t address = sim::DEFAULT_I2C_ADDRESS)
        : path_(uniquePath()), chip_(std::move(chip)) {
        sim::addI2cBus(path_, chip_, address);
    }
    ~ScopedI2cBus() { sim::removeI2cBus(path_); }
    ScopedI2cBus(const ScopedI2cBus&) = delete;
    ScopedI2cBus& operator=(const ScopedI2cBus&) = delete;

    const std::string& path() const { return path_; }
    const std::shared_ptr<sim::Chip>& chip() const { return chip_; }
    sim::Bus& bus() const { return *sim::findI2cBus(path_); }

private:
    static std::string uniquePath() {
        static std::atomic<int> next{0};
        return "/dev/i2c-velorin-test-" + std::to_string(next++);
    }

    std::string path_;
    std::shared_ptr<sim::Chip> chip_;
};

/// Puts the virtual GPIO tree back to its defaults now and at scope end.
struct ScopedGpio {
    ScopedGpio() { sim::gpio().reset(); }
    ~ScopedGpio() { sim::gpio().reset(); }
    ScopedGpio(const ScopedGpio&) = delete;
    ScopedGpio& operator=(const ScopedGpio&) = delete;
    sim::Gpio& operator*() const { return sim::gpio(); }
    sim::Gpio* operator->() const { return &sim::gpio(); }
};

}  // namespace velorin::test
