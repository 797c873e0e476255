// The virtual chip's register file and the side effects of its writes:
// pages, the register pointer, the write rules of each register (which take
// effect in any mode, which only in CONFIG mode, which are read-only), the
// errors a write of an invalid setting reports, the outputs reading zero in
// CONFIG mode, the self-test, and the outputs frozen during a mode switch.
// What a write asks of the rest of the chip (a system reset, the INT pin's
// release, a mode switch for the sample clock) it reports to its caller.
// Not thread-safe: the chip's lock guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/chip/api.hpp"
#include "sim/chip/registers.hpp"

namespace velorin::sim {

using Clock = std::chrono::steady_clock;
using OutputBlock = std::array<std::uint8_t, regs::OUTPUT_BLOCK_LEN>;

class VELORIN_SIM_API RegisterModel {
public:
    using Page = std::array<std::uint8_t, regs::REGISTER_COUNT>;
    using Pages = std::array<Page, 2>;

    static constexpr Clock::duration CONFIG_TO_OPERATING = std::chrono::milliseconds(7);
    static constexpr Clock::duration OPERATING_TO_CONFIG = std::chrono::milliseconds(19);
    static Clock::duration modeSwitchTime(std::uint8_t from, std::uint8_t to);

    struct ModeChange {
        std::uint8_t from = 0;
        std::uint8_t to = 0;
    };
    /// What one written byte asks of the rest of the chip.
    struct Effects {
        bool reset = false;        // SYS_TRIGGER RST_SYS: nothing else was done
        bool release_int = false;  // SYS_TRIGGER RST_INT
        bool config = false;       // CONFIG mode ran when the byte came
        std::optional<ModeChange> mode_change;
    };

    /// Power-on values (the outputs kept), page 0, pointer 0.
    void applyDefaults();

    /// The mode switch a write of value to reg (at the selected page) would
    /// make, before it is written.
    std::optional<ModeChange> modeChangeBy(std::uint8_t reg, std::uint8_t value) const;
    void writeByte(std::uint8_t reg, std::uint8_t value, Clock::time_point now, Effects& effects);
    std::uint8_t readByte(std::uint8_t reg, Clock::time_point now) const;
    /// After a read of len bytes from reg: a read of INT_STA clears it.
    void afterRead(std::uint8_t reg, std::size_t len);
    /// Whether that read returned outputs zeroed by CONFIG mode.
    bool readZeroedOutputs(std::uint8_t reg, std::size_t len, Clock::time_point now) const;
    /// Whether reg is read-only at the selected page.
    bool readOnly(std::uint8_t reg) const;
    /// Ends a built-in self-test whose time is over.
    void finishSelfTest(Clock::time_point now);

    Pages& pages() { return pages_; }
    const Pages& pages() const { return pages_; }
    std::uint8_t page() const { return page_; }
    std::uint8_t mode() const { return pages_[0][regs::OPR_MODE]; }
    std::uint8_t pointer() const { return pointer_; }
    void setPointer(std::uint8_t reg) { pointer_ = reg; }
    bool externalCrystal() const { return external_crystal_; }
    OutputBlock outputs() const;

    // The world side: values stored without side effects.
    void set(std::uint8_t page, std::uint8_t reg, std::uint8_t value);
    std::uint8_t get(std::uint8_t page, std::uint8_t reg) const;
    void setIdentity(std::uint8_t chip_id);
    void setStaleOutputsDuringModeSwitch(bool stale);
    void setSelfTestResults(std::uint8_t passed_bits) { self_test_passed_ = passed_bits & regs::ST_RESULT_ALL_PASSED; }
    void setSelfTestDuration(Clock::duration duration) { self_test_duration_ = duration; }
    unsigned selfTestRuns() const { return self_test_runs_; }

private:
    // SYS_STATUS system error with this SYS_ERR code, until the next mode change.
    void reportError(std::uint8_t error);
    void writeMode(std::uint8_t to, Clock::time_point now, Effects& effects);

    Pages pages_{};
    std::uint8_t page_ = 0;
    std::uint8_t pointer_ = 0;
    bool external_crystal_ = false;
    std::uint8_t identity_ = regs::CHIP_ID_VALUE;
    bool stale_during_switch_ = false;
    OutputBlock frozen_outputs_{};
    Clock::time_point stale_until_{};
    std::uint8_t self_test_passed_ = regs::ST_RESULT_ALL_PASSED;
    Clock::duration self_test_duration_ = std::chrono::milliseconds(400);
    bool self_test_running_ = false;
    Clock::time_point self_test_until_{};
    unsigned self_test_runs_ = 0;
};

}  // namespace velorin::sim
