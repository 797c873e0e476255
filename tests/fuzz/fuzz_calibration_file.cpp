// Fuzz target: the calibration-file loader fed arbitrary files.
//
// Each input is written to a file and loaded into a device on a virtual chip.
// Invariants: a file of any size but 22 bytes is refused and never reaches
// the chip (no write to 0x55..0x6A); a file of 22 bytes is accepted and
// exactly its bytes are written, once, and end up in the offset registers;
// the device returns to its operating mode either way.
#include <velorin/bno055.hpp>

#include "driver/regs.hpp"
#include "sim/chip/chip.hpp"
#include "sim/fronts/transport.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// The driver's settle waits are for a real chip; here they only slow the
// fuzzer down.
extern "C" int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*) { return 0; }

namespace {

namespace sim = velorin::sim;
using velorin::reg::ACC_OFFSET_X_LSB;
using velorin::reg::MAG_RADIUS_MSB;
using velorin::reg::OFFSETS_LEN;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

struct Rig {
    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>();
    velorin::BNO055 device{std::make_unique<sim::SimTransport>(chip)};
    std::string path = "/tmp/velorin-fuzz-calibration-" + std::to_string(::getpid()) + ".bin";
    Rig() {
        chip->setBootTime({}).setLogLimit(256);
        device.setLogger([](velorin::LogLevel, std::string_view) {});
        device.setMode(velorin::OpMode::NDOF);
    }
    ~Rig() { ::unlink(path.c_str()); }
};

Rig& rig() {
    static Rig* r = new Rig();  // lives for the whole fuzzing run
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& r = rig();
    {
        std::ofstream out(r.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Known offsets in the chip first, so that a write of the file shows.
    for (std::uint8_t reg = ACC_OFFSET_X_LSB; reg <= MAG_RADIUS_MSB; ++reg) r.chip->setRegister(0, reg, 0xEE);
    r.chip->clearLog();

    const bool loaded = r.device.loadCalibrationFile(r.path);

    std::vector<std::uint8_t> written;
    for (const auto& w : r.chip->writes())
        if (w.page == 0 && w.reg >= ACC_OFFSET_X_LSB && w.reg <= MAG_RADIUS_MSB) written.push_back(w.value);
    if (size != OFFSETS_LEN) {
        if (loaded) violated("a file of another size than 22 bytes was loaded");
        if (!written.empty()) violated("a file of another size than 22 bytes reached the chip");
    } else {
        if (!loaded) violated("a file of 22 bytes was refused");
        if (written != std::vector<std::uint8_t>(data, data + OFFSETS_LEN))
            violated("the chip was not written exactly the file's 22 bytes");
        for (std::size_t i = 0; i < OFFSETS_LEN; ++i)
            if (r.chip->getRegister(0, static_cast<std::uint8_t>(ACC_OFFSET_X_LSB + i)) != data[i])
                violated("an offset register differs from the file");
    }
    if (r.chip->mode() != static_cast<std::uint8_t>(velorin::OpMode::NDOF))
        violated("the operating mode was not restored");
    return 0;
}
