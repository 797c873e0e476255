// velorin read: stream the readings.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common.hpp"

namespace velorin_tool {

namespace {

// The in-process virtual chip has no INT pin the interrupt reader could
// watch. read --sim --gpio runs as a board would instead: under velorin sim
// (this same command without --sim), with the chip's INT pin latched and
// driving the line, and the sensor moving and resting in turn so that motion
// interrupts have something to tell.
[[noreturn]] void readUnderVelorinSim(const Options& o) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) throw Failure("cannot find this program to run it under velorin sim: " + ec.message());
    std::vector<std::string> args = {self, "sim", "--", self};
    for (const auto& a : o.arguments) {
        if (a != "--sim") args.push_back(a);
    }
    setenv("VELORIN_SIM_INT", "latched", 1);
    setenv("VELORIN_SIM_MOVE_REST", "2,2", 0);
    if (!o.interrupt_option.empty()) {
        std::fprintf(stderr, "velorin: --sim with --gpio: the virtual chip's INT pin latches and drives the line, "
                             "as on a board (the sensor moves and rests in turn, VELORIN_SIM_MOVE_REST)\n");
    } else {
        std::fprintf(stderr, "velorin: --sim with --gpio: the virtual chip's INT pin drives the line, as on a "
                             "board; it rises only for the interrupt sources set up (--any-motion, --high-g, ...)\n");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(self.c_str(), argv.data());
    throw Failure("cannot run " + self + " under velorin sim: " + std::strerror(errno));
}

}  // namespace

int runRead(const Options& o, Reporter& reporter) {
    if (o.gpio && o.bus == BusKind::Sim) readUnderVelorinSim(o);
    StreamSettings st;
    st.rate = o.rate;
    st.count = o.count;
    st.duration = o.duration;
    if (o.outputs) {
        if (o.raw || o.gpio) throw UsageError("--outputs chooses what the sample stream reads; --raw and --gpio read the raw sensors");
        st.outputs = *o.outputs;
    }
    st.format = resolveFormat(o.format);
    st.gpio = o.gpio;
    st.gpio_chip = o.gpio_chip;
    if (o.gpio && !o.gpio_name.empty()) {
        const auto line = findGpioLine(o.gpio_name);
        if (!line) {
            throw Failure("no GPIO line named '" + shown(o.gpio_name) +
                          "' on the GPIO character devices (/dev/gpiochip*; gpioinfo lists the names)");
        }
        st.gpio_chip = line->chip;
        st.gpio = static_cast<int>(line->offset);
    } else if (o.gpio && o.gpio_chip.empty() && !o.gpio_sysfs && haveGpioCharacterDevice()) {
        st.gpio_chip = "gpiochip0";  // the kernel's interface; sysfs GPIO is deprecated
        st.gpio_defaulted = true;
    }
    auto s = openSession(o, reporter);
    configureInterrupts(*s, o);
    const StreamEnd end = o.raw || o.gpio ? streamRaw(*s, st) : streamAll(*s, st);
    if (end == StreamEnd::OutputClosed) checkOutput();
    if (end == StreamEnd::Interrupted && st.format == Format::Table) emit("  stopped\n");
    return 0;
}

}  // namespace velorin_tool
