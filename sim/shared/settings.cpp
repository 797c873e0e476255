/*
 * Builds the virtual chips' settings from environment variables, where a variable that is unset
 * leaves a default in place. Whole numbers go through envInt, while times given in seconds are
 * parsed as fractions and stored as milliseconds.
 */
#include "sim/shared/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/fronts/i2c_bus.hpp"

namespace velorin::sim {

namespace {

// Decimal only, and the whole text must be a number: "12ms" and "0x10" both give the fallback.
int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' ? static_cast<int>(n) : fallback;
}

}  // namespace

SharedChipSettings SharedChipSettings::fromEnvironment() {
    SharedChipSettings s;
    if (const char* list = std::getenv("VELORIN_SIM_I2C")) {
        const std::string paths(list);
        std::size_t start = 0;
        // Empty entries are skipped. "/dev/i2c-1@0x29,,/dev/i2c-2" gives two nodes, the first at
        // 0x29 and the second at the default address.
        while (start <= paths.size()) {
            const std::size_t comma = std::min(paths.find(',', start), paths.size());
            if (comma > start) {
                std::string entry = paths.substr(start, comma - start);
                std::uint8_t address = DEFAULT_I2C_ADDRESS;
                if (const auto at = entry.rfind('@'); at != std::string::npos) {
                    // Base 0 takes hex as well as decimal, so "@41" equals "@0x29"; the mask keeps
                    // 7 bits.
                    address = static_cast<std::uint8_t>(std::strtoul(entry.c_str() + at + 1, nullptr, 0) & 0x7F);
                    entry.resize(at);
                }
                // Both lists grow together, since configure pairs them by index.
                s.bus_paths.push_back(entry);
                s.bus_addresses.push_back(address);
            }
            start = comma + 1;
        }
    }
    s.boot_time = std::chrono::milliseconds(envInt("VELORIN_SIM_BOOT_MS", 650));
    // An explicit 0 makes configure leave the Bus default alone.
    s.nack_errno = envInt("VELORIN_SIM_I2C_ERRNO", EREMOTEIO);
    const char* motion = std::getenv("VELORIN_SIM_MOTION");
    s.motion = motion != nullptr && std::strcmp(motion, "1") == 0;
    const char* interrupts = std::getenv("VELORIN_SIM_INT");
    s.latched_interrupts = interrupts != nullptr && std::strcmp(interrupts, "latched") == 0;
    if (const char* v = std::getenv("VELORIN_SIM_CALIB_SECONDS"); v != nullptr && *v != '\0') {
        s.motion_settings.calibration_time =
            std::chrono::milliseconds(static_cast<long>(std::strtod(v, nullptr) * 1000.0));
    }
    if (const char* v = std::getenv("VELORIN_SIM_MOVE_REST"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const double move = std::strtod(v, &end);
        // "3,1.5" moves for 3000 ms and rests for 1500 ms; without a comma the rest is 0.
        const double rest = *end == ',' ? std::strtod(end + 1, nullptr) : 0.0;
        s.motion_settings.move_time = std::chrono::milliseconds(static_cast<long>(move * 1000.0));
        s.motion_settings.rest_time = std::chrono::milliseconds(static_cast<long>(rest * 1000.0));
    }
    s.self_test_passed = static_cast<std::uint8_t>(envInt("VELORIN_SIM_SELF_TEST_PASSED", 15));
    if (const char* v = std::getenv("VELORIN_SIM_OUTAGE"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const double after = std::strtod(v, &end);
        const double length = *end == ',' ? std::strtod(end + 1, nullptr) : 0.0;
        // "5,2" means 2 s of silence starting after 5 s. A missing length counts as 0, and then no
        // outage is set.
        if (after >= 0 && length > 0) {
            s.outage_after = std::chrono::milliseconds(static_cast<long>(after * 1000.0));
            s.outage_for = std::chrono::milliseconds(static_cast<long>(length * 1000.0));
        }
    }
    return s;
}

}  // namespace velorin::sim
