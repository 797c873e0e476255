// Opening the bus and bringing the chip up for a command.

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

#ifdef VELORIN_HAVE_SIM
#include "sim/fronts/transport.hpp"
#endif

namespace velorin_tool {

// While true, the messages for a missing I2C node or a silent I2C address end with what
// whereDetectFinds returns. Serial port messages do not use it.
bool g_detect_hint = true;

namespace {

#ifdef VELORIN_HAVE_SIM
// Gives a finite number of 0 or more, or nothing, so that callers fall back with value_or. Unset,
// empty, "abc", "2s", "-1" and "inf" all give nothing. The unit is the caller's: one variable is
// used as milliseconds, the other as seconds.
std::optional<double> envSeconds(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (*end != '\0' || !std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}
#endif

// The placement must be 0 to 7, as it indexes both tables directly. The tables run in the same
// order, and the remap and the sign must come from the same placement: one without the other
// describes a different orientation.
void applyAxis(BNO055& imu, int placement) {
    using velorin::AxisMapConfig;
    using velorin::AxisMapSign;
    static constexpr AxisMapConfig configs[] = {AxisMapConfig::P0, AxisMapConfig::P1, AxisMapConfig::P2,
                                                AxisMapConfig::P3, AxisMapConfig::P4, AxisMapConfig::P5,
                                                AxisMapConfig::P6, AxisMapConfig::P7};
    static constexpr AxisMapSign signs[] = {AxisMapSign::P0, AxisMapSign::P1, AxisMapSign::P2, AxisMapSign::P3,
                                            AxisMapSign::P4, AxisMapSign::P5, AxisMapSign::P6, AxisMapSign::P7};
    imu.setAxisRemap(configs[placement]);
    imu.setAxisSign(signs[placement]);
}

// The per-device calibration store: where `calibrate --save` keeps the
// offsets of one chip, and `info`, `read` and `view` find them after the chip
// lost them (power-up, reset).
std::string storeDirectory() {
    // An XDG_STATE_HOME that is not an absolute path is ignored, as the XDG base directory rules
    // ask. A valid one wins even for root.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/velorin";
    }
    if (::geteuid() == 0) return "/var/lib/velorin";
    const char* home = std::getenv("HOME");
    // Without a usable HOME the store falls back to the current directory.
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/state/velorin";
}

// Names one chip by where it is attached: /dev/i2c-1 with address 0x28 gives "i2c-1-0x28", and
// /dev/ttyUSB0 gives "uart-ttyUSB0", with no address since the key for a serial port does not use
// it. A chip moved to another bus or address therefore gets another key.
std::string storeKey(const Options& o, BusKind bus) {
    auto clean = [](std::string text) {
        for (char& c : text) {
            // The cast matters: isalnum is undefined for a negative char, which bytes above 0x7F
            // can be.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
        }
        return text;
    };
    if (bus == BusKind::Uart) return "uart-" + clean(std::filesystem::path(o.uart_port).filename().string());
    const std::string address = format("0x%02x", o.address);
    if (bus == BusKind::Sim) return "sim-" + address;
    return clean(std::filesystem::path(o.i2c_path).filename().string()) + "-" + address;
}

}  // namespace

// For root without XDG_STATE_HOME, the chip at 0x28 on /dev/i2c-1 gets
// /var/lib/velorin/i2c-1-0x28.bin. Changing the scheme would orphan files already saved.
std::string storePath(const Options& o, BusKind bus) { return storeDirectory() + "/" + storeKey(o, bus) + ".bin"; }

namespace {

// Why the bus or the chip could not be reached, from the driver's reason.
[[noreturn]] void failToReach(const Session& s, const Options& o, BusKind bus, const velorin::ErrorInfo& e) {
    using velorin::ErrorCode;
    const bool serial = bus == BusKind::Uart;
    const std::string& given = serial ? o.uart_port : o.i2c_path;
    const std::string path = shown(given);
    // A name the system refuses as a name is no wiring fault.
    if (e.sys_errno == ENAMETOOLONG) {
        throw Failure(std::string(serial ? "the serial port's" : "the I2C bus node's") + " name is too long (" +
                      std::to_string(given.size()) + " characters; " + std::strerror(e.sys_errno) +
                      "): name a node such as " + (serial ? "/dev/ttyUSB0" : "/dev/i2c-1"));
    }
    // Each case that names a cause throws its own advice. Other codes leave the switch and end in
    // the general "no BNO055 answers" messages below.
    switch (e.code) {
        case ErrorCode::NoBusNode:
            if (serial) {
                throw Failure("no serial port " + path +
                              ": check the adapter is plugged in (ls /dev/ttyUSB* /dev/ttyAMA* /dev/serial*)");
            }
            throw Failure("no I2C bus node " + path +
                          ": enable I2C (on a Raspberry Pi: sudo raspi-config, Interface Options, I2C) and "
                          "check which buses exist with ls /dev/i2c-*; or try the virtual sensor with --sim" +
                          (g_detect_hint ? whereDetectFinds(o.i2c_path, o.address) : std::string()));
        case ErrorCode::PermissionDenied:
            if (serial) {
                throw Failure("permission denied opening " + path +
                              ": add yourself to the dialout group (sudo usermod -aG dialout $USER, then log in "
                              "again) or run with sudo");
            }
            throw Failure("permission denied opening " + path +
                          ": add yourself to the i2c group (sudo usermod -aG i2c $USER, then log in again) or "
                          "run with sudo");
        case ErrorCode::NotI2cAdapter:
            throw Failure(path + " is not an I2C adapter (" + std::strerror(e.sys_errno) +
                          "): name an I2C bus node such as /dev/i2c-1 (ls /dev/i2c-*)");
        case ErrorCode::NotSerialPort:
            throw Failure(path + " is not a serial port (" + std::strerror(e.sys_errno) +
                          "): name the port of the adapter, such as /dev/ttyUSB0 or /dev/serial0");
        case ErrorCode::WrongChip:
            throw Failure(format("a chip answers on %s, but it is not a BNO055 (chip id 0x%02X, not 0xA0)",
                                 s.description.c_str(), e.chip_id));
        default: break;
    }
    // With errno 0 the system gave no reason, and strerror would add a misleading text for
    // success.
    const std::string why = e.sys_errno != 0 ? std::string(" (") + std::strerror(e.sys_errno) + ")" : std::string();
    if (serial) {
        throw Failure("no BNO055 answers on " + s.description + why +
                      ": check TX/RX are crossed, the chip is strapped for UART (PS1 high, PS0 low) "
                      "and powered");
    }
    // i2cdetect takes the bus number: /dev/i2c-3 is bus 3.
    const std::string node = std::filesystem::path(o.i2c_path).filename().string();
    // rfind from position 0 matches only at the start of the name. A node with another name gives
    // the placeholder "N", to be filled in by the user.
    const std::string bus_number = node.rfind("i2c-", 0) == 0 ? node.substr(4) : "N";
    throw Failure("no BNO055 answers on " + s.description + why +
                  ": check wiring and power, and the address (0x28 with ADR low, 0x29 with ADR high; "
                  "i2cdetect -y " + bus_number + " lists what answers)" +
                  (g_detect_hint ? whereDetectFinds(o.i2c_path, o.address) : std::string()));
}

bool allZero(const velorin::OffsetBytes& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// Loads the stored (or named) calibration into a chip that has lost its own
// (all offsets zero, as after a power-up or reset), and says so.
void loadStoredCalibration(Session& s, const Options& o, BusKind bus) {
    if (o.no_calibration) return;
    // A file named by the user takes the place of the store.
    const std::string path = o.calibration_file.value_or(storePath(o, bus));
    // A missing store file just means that nothing was saved yet, so it passes in silence. A
    // missing file that the user named goes on to the load and its warning.
    if (!o.calibration_file && ::access(path.c_str(), F_OK) != 0) return;
    velorin::OffsetBytes current{};
    // The driver's own messages are held back here and around the load; the load's failure is told
    // once, in the warning below.
    s.reporter->setQuiet(true);
    // If the offsets cannot be read they do not count as lost, so a chip in an unknown state is
    // not overwritten. Offsets with even one nonzero byte are kept as well.
    const bool lost = s.imu->getSensorOffsets(current) && allZero(current);
    s.reporter->setQuiet(false);
    if (!lost) return;
    s.reporter->setQuiet(true);
    const bool loaded = s.imu->loadCalibrationFile(path);
    s.reporter->setQuiet(false);
    if (loaded) {
        std::fprintf(stderr, "velorin: loaded the calibration from %s\n", shown(path).c_str());
    } else {
        // Only a warning: the command carries on with the chip uncalibrated.
        std::fprintf(stderr, "velorin: warning: could not load the calibration from %s: %s\n", shown(path).c_str(),
                     shown(s.reporter->lastError()).c_str());
    }
}

}  // namespace

// Builds the driver for the chosen bus, attaches, and for Look stops there. Otherwise it brings
// the chip up, then loads a stored calibration, then applies the axis and the sensor settings, so
// these come after any reset that would clear them. The session keeps a pointer to the reporter,
// which must outlive it.
std::unique_ptr<Session> openSession(const Options& o, Reporter& reporter, Bringup how, bool default_sim) {
    auto s = std::make_unique<Session>();
    s->reporter = &reporter;
    s->mode = o.mode;
    // A bus given by the user beats default_sim, which matters only when none was given.
    const BusKind bus = o.bus.value_or(default_sim ? BusKind::Sim : BusKind::I2c);
    if (bus == BusKind::Sim) {
#ifdef VELORIN_HAVE_SIM
        s->chip = std::make_shared<velorin::sim::Chip>();
        s->chip->setBootTime(std::chrono::milliseconds(
            static_cast<long>(envSeconds("VELORIN_SIM_BOOT_MS").value_or(SIM_BOOT_MS))));
        velorin::sim::MotionSettings settings;
        // The multiplication comes before the cast so that fractions survive: 1.5 seconds becomes
        // 1500 ms, not 1000.
        settings.calibration_time = std::chrono::milliseconds(
            static_cast<long>(envSeconds("VELORIN_SIM_CALIB_SECONDS").value_or(SIM_CALIB_SECONDS) * 1000.0));
        s->motion = std::make_unique<velorin::sim::Motion>(s->chip, settings);
        s->motion->start();
        // The transport is handed the same shared chip that the motion drives, so the driver reads
        // the values that the motion produces.
        s->imu = std::make_unique<BNO055>(std::make_unique<velorin::sim::SimTransport>(s->chip));
        s->description = "virtual BNO055 (moving, in this process)";
#else
        throw Failure("this build has no virtual chip (configure with VELORIN_BUILD_SIM=ON for --sim)");
#endif
    } else if (bus == BusKind::Uart) {
        BNO055::UARTConfig config;
        config.port = o.uart_port;
        config.baudrate = o.baud;
        s->imu = std::make_unique<BNO055>(config);
        s->description = format("%s at %d baud", shown(o.uart_port).c_str(), o.baud);
    } else {
        s->imu = std::make_unique<BNO055>(o.address, o.i2c_path);
        s->description = format("%s, address 0x%02X", shown(o.i2c_path).c_str(), o.address);
    }
    // Set before the first contact with the chip, so that the reporter also gets what the driver
    // logs while attaching.
    s->imu->setLogger(reporter.logger());

    // Attaching first also tells quickly whether a BNO055 answers at all:
    // begin() alone would retry for minutes.
    reporter.setQuiet(true);
    const bool attached = s->imu->attach();
    reporter.setQuiet(false);
    checkInterrupted();
    if (!attached) failToReach(*s, o, bus, s->imu->lastError());
    if (how == Bringup::Look) return s;

    const bool use_store = o.command == "info" || o.command == "read" || o.command == "view";
    // Throws on either path, so the code after a call to it runs only when bring-up succeeded. A
    // wrong chip gets the same message as it would when attaching.
    const auto bringUpFailed = [&] {
        const auto e = s->imu->lastError();
        if (e.code == velorin::ErrorCode::WrongChip) failToReach(*s, o, bus, e);
        const std::string why = reporter.lastError();
        throw Failure("bring-up failed on " + s->description + (why.empty() ? "" : ": " + shown(why)));
    };
    // The --reset option takes the same way up as Bringup::Reset but differs further down: the
    // calibration step looks at the bring-up kind alone, so info, read and view with --reset still
    // reload the stored offsets that the reset cleared.
    if (how == Bringup::Reset || o.reset) {
        if (!s->imu->begin(o.mode)) bringUpFailed();
    } else {
        // The library's start: a chip that runs (or is kept in CONFIG mode
        // with its offsets) keeps its configuration; a freshly powered or
        // reset one is brought up from a known state (default units among
        // them). A chip another program holds in CONFIG mode for a moment
        // is looked at again first, so that neither resets the other's.
        if (!s->imu->attachOrBegin(o.mode, !o.mode_given)) bringUpFailed();
        // If the mode cannot be read, the requested one is assumed and the session still opens.
        OpMode chip_mode = o.mode;
        try {
            chip_mode = s->imu->getMode();
        } catch (const velorin::IMUError&) {
        }
        // Readings need an operating mode: a chip kept in CONFIG gets the default.
        if (!o.mode_given && chip_mode == OpMode::Config && use_store) {
            s->imu->setMode(o.mode);
            chip_mode = o.mode;
        }
        // Records the mode that the chip really runs in, which may differ from the default in the
        // options when a running chip was kept as it was.
        s->mode = chip_mode;
    }
    // Bringup::Reset asks for a chip in a known state, and loading old offsets would undo that.
    if (use_store && how != Bringup::Reset) loadStoredCalibration(*s, o, bus);
    if (o.axis) applyAxis(*s->imu, *o.axis);
    if (o.sensors.any()) applySensorSettings(*s, o);
    return s;
}

}  // namespace velorin_tool
