/*
 * Models the chip's two register pages and the rules by which bus writes change them. The owner
 * passes bus bytes to writeByte and readByte with the current time, and calls afterRead once a
 * read is over. Actions that reach beyond the registers, such as a reset, a mode change or an
 * interrupt release, are handed back through Effects for the caller to carry out. Nothing here
 * reads a clock: a self-test completes only when finishSelfTest is called with a late enough time.
 * The set and get methods go around the bus rules and work on the stored bytes.
 */
#include "sim/chip/register_model.hpp"

#include <algorithm>

namespace velorin::sim {

namespace {

using namespace regs;

// Each two-bit field names the source axis for x, y and z, and the three must be a permutation of
// 0 to 2. 0x24 decodes to 0, 1, 2 and is valid; 0x00 names one axis three times and isn't. The top
// two bits are ignored.
bool validAxisMap(std::uint8_t value) {
    const int x = value & 0x03;
    const int y = (value >> 2) & 0x03;
    const int z = (value >> 4) & 0x03;
    return x < 3 && y < 3 && z < 3 && x != y && y != z && x != z;
}

bool readOnlyAt(std::uint8_t page, std::uint8_t reg) {
    // PAGE_ID is reachable from both pages, so it is tested before any page's range; otherwise a
    // host could not switch pages.
    if (reg == PAGE_ID) return false;
    if (page == 1) return reg < ACC_CONFIG || reg > PAGE1_CONFIG_LAST;
    return reg < UNIT_SEL || reg == RESERVED_3C || reg > MAG_RADIUS_MSB;
}

// Invalid settings. A write of a value no field choice stands for is not
// taken; the chip reports it in SYS_ERR instead (0: the value is valid).
// Checked for the registers whose fields leave values undefined: ACC_CONFIG
// power mode (0..5), GYR_CONFIG_0 range (0..4), GYR_CONFIG_1 power mode
// (0..4), PWR_MODE (0..2) and OPR_MODE (0..0x0C).
std::uint8_t invalidSettingError(std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    if (page == 1) {
        switch (reg) {
        // The power mode sits in the top three bits: 0xC0 gives 6 and is refused, whatever the
        // lower bits hold.
        case ACC_CONFIG: return (value >> 5) > 5 ? SYS_ERR_ACC_POWER_MODE : 0;
        case GYR_CONFIG_0:
        case GYR_CONFIG_1: return (value & 0x07) > 4 ? SYS_ERR_SENSOR_CONFIG : 0;
        default: return 0;
        }
    }
    switch (reg) {
    case PWR_MODE: return (value & PWR_MODE_MASK) > PWR_MODE_LAST ? SYS_ERR_VALUE_OUT_OF_RANGE : 0;
    case OPR_MODE: return (value & OPR_MODE_MASK) > OPR_MODE_LAST ? SYS_ERR_VALUE_OUT_OF_RANGE : 0;
    default: return 0;
    }
}

// Registers whose writes are taken in any mode, besides PAGE_ID, TEMP_SOURCE
// and SYS_TRIGGER's reset (the page-1 interrupt enables; OPR_MODE, PWR_MODE).
bool takenInAnyMode(std::uint8_t page, std::uint8_t reg) {
    return page == 1 ? reg == INT_MSK || reg == INT_EN : reg == OPR_MODE || reg == PWR_MODE;
}

// Low-power mode keeps only the accelerometer awake and lets its any-motion
// engine wake the chip: the modes without the accelerometer (MAGONLY,
// GYROONLY, MAGGYRO) cannot run in it.
bool lowPowerUnavailable(std::uint8_t mode, std::uint8_t power) {
    return power == PWR_MODE_LOW_POWER && (mode == MODE_MAGONLY || mode == MODE_GYROONLY || mode == MODE_MAGGYRO);
}

std::uint8_t systemStatus(std::uint8_t mode) {
    if (mode == MODE_CONFIG) return SYS_STATUS_IDLE;
    // Relies on every fusion mode being numbered from FIRST_FUSION_MODE upwards.
    return mode >= FIRST_FUSION_MODE ? SYS_STATUS_FUSION : SYS_STATUS_NO_FUSION;
}

bool isOutput(std::uint8_t reg) { return reg >= OUTPUT_FIRST && reg < OUTPUT_FIRST + OUTPUT_BLOCK_LEN; }

}  // namespace

Clock::duration RegisterModel::modeSwitchTime(std::uint8_t from, std::uint8_t to) {
    // Leaving for CONFIG has its own duration; a direct switch between two operating modes counts
    // as the other kind.
    if (to == MODE_CONFIG && from != MODE_CONFIG) return OPERATING_TO_CONFIG;
    return CONFIG_TO_OPERATING;
}

void RegisterModel::applyDefaults() {
    // The output bytes are saved across the wipe, as they hold the producer's latest sample rather
    // than configuration.
    const OutputBlock kept = outputs();
    for (auto& p : pages_) p.fill(0);
    std::copy(kept.begin(), kept.end(), pages_[0].begin() + OUTPUT_FIRST);

    auto& p0 = pages_[0];
    // Taken from identity_ and not a constant, so an identity set with setIdentity survives a
    // reset.
    p0[CHIP_ID] = identity_;
    p0[ACC_ID] = ACC_ID_VALUE;
    p0[MAG_ID] = MAG_ID_VALUE;
    p0[GYR_ID] = GYR_ID_VALUE;
    p0[SW_REV_ID_LSB] = SW_REV_VALUE & 0xFF;
    p0[SW_REV_ID_MSB] = SW_REV_VALUE >> 8;
    p0[BL_REV_ID] = BL_REV_VALUE;
    p0[ST_RESULT] = self_test_passed_ & ST_RESULT_ALL_PASSED;
    // A reset abandons a self-test in progress; finishSelfTest then does nothing.
    self_test_running_ = false;
    p0[UNIT_SEL] = UNIT_SEL_POWER_ON;
    p0[AXIS_MAP_CONFIG] = AXIS_MAP_CONFIG_POWER_ON;
    auto& p1 = pages_[1];
    p1[ACC_CONFIG] = ACC_CONFIG_POWER_ON;
    p1[GYR_CONFIG_0] = GYR_CONFIG_0_POWER_ON;
    p1[MAG_CONFIG] = MAG_CONFIG_POWER_ON;
    for (const auto& [r, v] : INTERRUPT_POWER_ON) p1[r] = v;
    // Each axis has two neighbouring registers here, so + 4 leads from x to z.
    p1[GYR_HR_X_SET + 4] = GYR_HR_Z_SET_POWER_ON;
    p1[GYR_DUR_X + 4] = GYR_DUR_Z_POWER_ON;
    p1[GYR_AM_SET] = GYR_AM_SET_POWER_ON;

    page_ = 0;
    pointer_ = 0;
    external_crystal_ = false;
    // The clock's epoch, which no current time precedes, so no frozen outputs are served.
    stale_until_ = {};
}

bool RegisterModel::readOnly(std::uint8_t reg) const { return readOnlyAt(page_, reg); }

void RegisterModel::reportError(std::uint8_t error) {
    pages_[0][SYS_STATUS] = SYS_STATUS_ERROR;
    pages_[0][SYS_ERR] = error;
}

// Tells in advance whether a write would switch the mode, without changing anything. Invalid
// values, the other page and rewriting the current mode all give no change.
std::optional<RegisterModel::ModeChange> RegisterModel::modeChangeBy(std::uint8_t reg, std::uint8_t value) const {
    if (page_ != 0 || reg != OPR_MODE || invalidSettingError(0, reg, value) != 0) return std::nullopt;
    const std::uint8_t from = pages_[0][OPR_MODE];
    const std::uint8_t to = value & OPR_MODE_MASK;
    if (from == to) return std::nullopt;
    return ModeChange{from, to};
}

void RegisterModel::writeMode(std::uint8_t to, Clock::time_point now, Effects& effects) {
    auto& p = pages_[0];
    const std::uint8_t from = p[OPR_MODE];
    if (from != to) {
        effects.mode_change = ModeChange{from, to};
        if (stale_during_switch_) {
            // What the outputs read just before the switch.
            if (from == MODE_CONFIG)
                frozen_outputs_.fill(0);
            else
                std::copy_n(p.begin() + OUTPUT_FIRST, frozen_outputs_.size(), frozen_outputs_.begin());
            stale_until_ = now + modeSwitchTime(from, to);
        }
    }
    p[OPR_MODE] = to;
    p[SYS_STATUS] = systemStatus(to);
    p[SYS_ERR] = 0;
    // Must follow the two lines above, which would otherwise erase the error. The mode is stored
    // all the same.
    if (lowPowerUnavailable(to, p[PWR_MODE])) reportError(SYS_ERR_LOW_POWER_NOT_AVAILABLE);
}

void RegisterModel::writeByte(std::uint8_t reg, std::uint8_t value, Clock::time_point now, Effects& effects) {
    if (reg == PAGE_ID) {
        // Page numbers above 1 are ignored and the current page stays selected.
        if (value <= 1) page_ = value;
        return;
    }
    if (readOnly(reg)) return;
    auto& p = pages_[page_];
    // The mode lives on page 0, whichever page is selected.
    const bool config = pages_[0][OPR_MODE] == MODE_CONFIG;
    effects.config = config;
    const bool any_mode = takenInAnyMode(page_, reg);
    // Validity matters only if the write would be taken: outside CONFIG, a bad ACC_CONFIG value is
    // dropped without an error.
    if (config || any_mode) {
        if (const std::uint8_t error = invalidSettingError(page_, reg, value); error != 0) {
            reportError(error);
            return;
        }
    }
    if (page_ == 1) {
        if (config || any_mode) p[reg] = value;
        return;
    }
    switch (reg) {
    case OPR_MODE:
        writeMode(value & OPR_MODE_MASK, now, effects);
        return;
    case PWR_MODE:
        // Stored even when the current mode can't run in low power; the conflict is just reported.
        p[reg] = value & PWR_MODE_MASK;
        if (lowPowerUnavailable(p[OPR_MODE], p[reg])) reportError(SYS_ERR_LOW_POWER_NOT_AVAILABLE);
        return;
    case SYS_TRIGGER:
        // Reset wins over every other bit in the same write. The registers aren't cleared here;
        // the caller acts on the flag.
        if (value & SYS_TRIGGER_RST_SYS) {
            effects.reset = true;
            return;
        }
        // A second trigger during a running test is ignored, so it neither extends the test nor
        // counts as another run.
        if ((value & SYS_TRIGGER_SELF_TEST) && config && !self_test_running_) {
            self_test_running_ = true;
            self_test_until_ = now + self_test_duration_;
            ++self_test_runs_;
            p[SYS_STATUS] = SYS_STATUS_SELF_TEST;
        }
        if (value & SYS_TRIGGER_RST_INT) effects.release_int = true;
        if (config) {
            external_crystal_ = (value & SYS_TRIGGER_CLK_SEL) != 0;
            // Only the clock bit is kept, so the trigger bits read back as 0.
            p[reg] = value & SYS_TRIGGER_CLK_SEL;
        }
        return;
    case TEMP_SOURCE:
        p[reg] = value & TEMP_SOURCE_MASK;
        return;
    case AXIS_MAP_CONFIG:
        // An invalid map is dropped silently, leaving the old map and SYS_ERR untouched.
        if (config && validAxisMap(value)) p[reg] = value;
        return;
    case AXIS_MAP_SIGN:
        if (config) p[reg] = value & AXIS_MAP_SIGN_MASK;
        return;
    default:
        // UNIT_SEL, the axis remap matrix, offsets and radii.
        if (config) p[reg] = value;
        return;
    }
}

std::uint8_t RegisterModel::readByte(std::uint8_t reg, Clock::time_point now) const {
    if (reg == PAGE_ID) return page_;
    if (page_ == 0 && isOutput(reg)) {
        // Must come before the CONFIG test: after a switch to CONFIG, the last values stay
        // readable until the switch time has passed, and only then zeros.
        if (now < stale_until_) return frozen_outputs_[reg - OUTPUT_FIRST];
        // In CONFIG mode the output data is reset to zero and fusion halts.
        if (pages_[0][OPR_MODE] == MODE_CONFIG) return 0;
    }
    return pages_[page_][reg];
}

void RegisterModel::afterRead(std::uint8_t reg, std::size_t len) {
    // Reading INT_STA clears it, also inside a burst: starting two registers before it, a length
    // of 3 clears it and a length of 2 does not.
    if (page_ == 0 && reg <= INT_STA && reg + len > INT_STA) pages_[0][INT_STA] = 0;
}

bool RegisterModel::readZeroedOutputs(std::uint8_t reg, std::size_t len, Clock::time_point now) const {
    // True if the read overlaps the outputs. With outputs at 0x08 to 0x34, a read from 0x06
    // overlaps with length 3 but not with length 2.
    return page_ == 0 && pages_[0][OPR_MODE] == MODE_CONFIG && now >= stale_until_ &&
           reg < OUTPUT_FIRST + OUTPUT_BLOCK_LEN && reg + len > OUTPUT_FIRST;
}

void RegisterModel::finishSelfTest(Clock::time_point now) {
    if (!self_test_running_ || now < self_test_until_) return;
    self_test_running_ = false;
    auto& p0 = pages_[0];
    const std::uint8_t sensors = self_test_passed_ & ST_RESULT_SENSORS;
    // The sensor bits are replaced by this run's result, while the MCU bit keeps its present
    // value.
    p0[ST_RESULT] = static_cast<std::uint8_t>(sensors | (p0[ST_RESULT] & ST_RESULT_MCU));
    const bool failed = sensors != ST_RESULT_SENSORS;
    // After a pass, the status follows the mode in force now, which may differ from the one the
    // test began in.
    p0[SYS_STATUS] = failed ? SYS_STATUS_ERROR : systemStatus(p0[OPR_MODE]);
    p0[SYS_ERR] = failed ? SYS_ERR_SELF_TEST_FAILED : 0;
}

OutputBlock RegisterModel::outputs() const {
    OutputBlock block;
    std::copy_n(pages_[0].begin() + OUTPUT_FIRST, block.size(), block.begin());
    return block;
}

void RegisterModel::set(std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    // Register and page are masked into range, so 0x82 addresses 0x02 and no index can leave the
    // two pages.
    reg &= 0x7F;
    if (reg == PAGE_ID) {
        page_ = value & 1;
        return;
    }
    // Keeps the crystal flag in step with the stored bit, as writeByte does for bus writes.
    if ((page & 1) == 0 && reg == SYS_TRIGGER) external_crystal_ = (value & SYS_TRIGGER_CLK_SEL) != 0;
    pages_[page & 1][reg] = value;
}

// Returns the stored byte, without the zeros of CONFIG mode or the frozen values that readByte
// would give.
std::uint8_t RegisterModel::get(std::uint8_t page, std::uint8_t reg) const {
    reg &= 0x7F;
    if (reg == PAGE_ID) return page_;
    return pages_[page & 1][reg];
}

void RegisterModel::setIdentity(std::uint8_t chip_id) {
    identity_ = chip_id;
    pages_[0][CHIP_ID] = chip_id;
}

void RegisterModel::setStaleOutputsDuringModeSwitch(bool stale) {
    stale_during_switch_ = stale;
    // Switching the behaviour off also ends a freeze already under way.
    if (!stale) stale_until_ = {};
}

}  // namespace velorin::sim
