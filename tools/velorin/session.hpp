// The chip a command works on: the session that brings it up on the bus
// given, the sensor settings and interrupt sources set on it, the
// calibration's steps, and the GPIO lines and buses where it is looked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "options.hpp"

#ifdef VELORIN_HAVE_SIM
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#endif

namespace velorin_tool {

struct Session {
#ifdef VELORIN_HAVE_SIM
    std::shared_ptr<velorin::sim::Chip> chip;
    std::unique_ptr<velorin::sim::Motion> motion;
#endif
    std::unique_ptr<BNO055> imu;  // after the chip: destroyed before it
    std::string description;
    Reporter* reporter = nullptr;
    OpMode mode = OpMode::NDOF;
};

// How a command brings the chip up: attached as it is (its mode and
// calibration survive), or reset to a known state.
// Look: attached and left exactly as it is (no mode change, no calibration
// loaded), for looking at its registers.
enum class Bringup { Attach, Reset, Look };

std::unique_ptr<Session> openSession(const Options& o, Reporter& reporter, Bringup how = Bringup::Attach,
                                     bool default_sim = false);

// Sets the sensor settings given (warning when the mode does not let them
// apply), and the interrupt sources given, each enabled and routed to INT.
void applySensorSettings(Session& s, const Options& o);
void configureInterrupts(Session& s, const Options& o);

// The sensor settings as `info` shows them, in text and in JSON.
std::string sensorSettingsText(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                               const velorin::MagSettings& m, bool in_force);
std::string sensorSettingsJson(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                               const velorin::MagSettings& m, bool in_force);
// Where `calibrate --save` keeps the offsets of the chip on this bus.
std::string storePath(const Options& o, BusKind bus);

// ---------------------------------------------------------------------------
// Calibration and offsets

enum class CalibrationEnd { Full, TimedOut, Interrupted };

// Shows the levels as they change (redrawn in place on a terminal) when show
// is set.
CalibrationEnd calibrateUntilFull(Session& s, std::optional<double> timeout, bool tty,
                                  velorin::CalibrationStatus& last, bool show = true);

std::string offsetsText(const velorin::OffsetBytes& b);
std::string offsetsJson(const velorin::OffsetBytes& b);
velorin::OffsetBytes readOffsets(Session& s);
void checkWritable(const std::string& path);
void saveOffsets(Session& s, const std::string& path);
// Why the chip's offsets are not worth saving (bytes, when given, all zero:
// none yet; or the levels not all 3), or nothing when they are.
std::optional<std::string> notWorthSaving(Session& s, const velorin::OffsetBytes* bytes);
void loadOffsets(Session& s, const std::string& path);

// ---------------------------------------------------------------------------
// GPIO lines on the character devices

struct GpioLine {
    std::string chip;  // gpiochipN
    unsigned offset;
};
bool haveGpioCharacterDevice();
// The first line of that name on /dev/gpiochip0.., as libgpiod's tools find it.
std::optional<GpioLine> findGpioLine(const std::string& name);

// ---------------------------------------------------------------------------
// Where the chip is

// Where detect finds a BNO055 now: the I2C nodes and addresses that answer,
// leaving out the one given (empty to keep all). For the messages of
// commands that found none where they were told to look.
std::vector<std::pair<std::string, std::uint8_t>> findChips(const std::string& except_path = {},
                                                            std::uint8_t except_address = 0);
std::string whereDetectFinds(const std::string& except_path, std::uint8_t except_address);

}  // namespace velorin_tool
