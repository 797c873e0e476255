// Status, identity and the chip's self-test.
#include "impl.hpp"

#include <mutex>

namespace velorin {

namespace {
using namespace features;

// Reads status registers through the retrying register access and turns them into plain result
// structs, with an IMUError when a read fails for good. The self-test is the one operation here
// that changes the chip's state: it writes the trigger, polls the status until the test is over,
// then reads the result.
constexpr auto kSelfTestPoll = 10ms;
constexpr auto kSelfTestLimit = 2s;
}  // namespace

const char* SystemStatus::statusText(std::uint8_t status) noexcept {
    return status < SYS_STATUS_TEXT.size() ? SYS_STATUS_TEXT[status] : "unknown status";
}

const char* SystemStatus::errorText(std::uint8_t error) noexcept {
    return error < SYS_ERR_TEXT.size() ? SYS_ERR_TEXT[error] : "unknown error";
}

SystemStatus BNO055::getSystemStatus() {
    std::uint8_t bytes[3] = {};  // SYS_CLK_STATUS, SYS_STATUS, SYS_ERR
    if (!impl_->readLen(SYS_CLK_STATUS, bytes, 3, timing::kSingleAttempts)) throw IMUError("Failed to get SYS_STATUS");
    SystemStatus s;
    s.clock_busy = (bytes[0] & SYS_CLK_STATUS_BUSY) != 0;
    s.status = bytes[1];
    s.error = bytes[2];
    return s;
}

SelfTestResult BNO055::getSelfTestResult() {
    std::uint8_t value = 0;
    if (!impl_->read8(ST_RESULT, value, timing::kSingleAttempts)) throw IMUError("Failed to get ST_RESULT");
    return SelfTestResult{static_cast<std::uint8_t>(value & 0x0F)};
}

ChipIdentity BNO055::getIdentity() {
    std::uint8_t b[IDENTITY_LEN] = {};
    if (!impl_->readLen(IDENTITY_FIRST, b, IDENTITY_LEN, timing::kSingleAttempts))
        throw IMUError("Failed to get the chip identity");
    ChipIdentity id;
    id.chip_id = b[0];
    id.accel_id = b[1];
    id.mag_id = b[2];
    id.gyro_id = b[3];
    // Low byte first: 0x11 then 0x03 gives 0x0311.
    id.software_revision = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    id.bootloader_revision = b[6];
    return id;
}

SelfTestResult BNO055::runSelfTest() {
    Impl& d = *impl_;
    // Lives until the function is left, by return or by exception, so the result is read before
    // trip is destroyed.
    ConfigTrip trip(d);

    // The clock-source bit shares the register: written as the device set it.
    const std::uint8_t trigger = static_cast<std::uint8_t>(
        SYS_TRIGGER_SELF_TEST | (d.config.ext_crystal.load() ? reg::SYS_TRIGGER_CLK_SEL : 0));
    if (!d.write8(reg::SYS_TRIGGER, trigger, timing::kSingleAttempts)) throw IMUError("Self-test did not start");
    const auto deadline = std::chrono::steady_clock::now() + kSelfTestLimit;
    for (;;) {
        // Waits before the first read as well; a status from before the test would otherwise end
        // the loop at once.
        sleepFor(kSelfTestPoll);
        std::uint8_t status = 0;
        // A failed read counts as not finished yet. The deadline is checked after the read, so at
        // least one poll is made.
        if (d.read8(SYS_STATUS, status, timing::kSingleAttempts) && status != SYS_STATUS_SELF_TEST) break;
        if (std::chrono::steady_clock::now() >= deadline) throw IMUError("Self-test did not finish");
    }
    return getSelfTestResult();
}

}  // namespace velorin
