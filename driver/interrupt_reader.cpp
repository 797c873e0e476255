// The interrupt-driven reader's worker: waits for edges from its edge source
// and reads the chip at each.
#include "impl.hpp"

#include "edges/edge_source.hpp"

namespace velorin {

namespace {
// The mock loop for a caller's Transport that is open, else the line the
// start named: on a GPIO character device, or a sysfs GPIO number.
std::unique_ptr<edges::EdgeSource> edgeSource(BNO055::Impl& d) {
    bool mock;
    {
        std::lock_guard lock(d.bus.mutex);
        mock = d.busOpen() && d.bus.wire->mocksInterrupts();
    }
    if (mock) return edges::mockEdges();
    const InterruptReader& r = d.readers.interrupt;
    if (!r.gpio_chip.empty()) return edges::gpioChardevEdges(r.gpio_chip, r.gpio_line);
    return edges::sysfsGpioEdges(r.gpio_pin);
}
}  // namespace

void BNO055::Impl::interruptWorker(std::promise<bool>& ready) {
    InterruptReader& r = readers.interrupt;
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    const std::unique_ptr<edges::EdgeSource> source = edgeSource(*this);
    // The chip latches its INT pin high until RST_INT: the pin is released
    // after each read, so that the next interrupt makes a new edge.
    const bool pin = source->fromChipPin();
    auto releaseLatch = [this] {
        const std::uint8_t clear = static_cast<std::uint8_t>(
            features::SYS_TRIGGER_RST_INT | (config.ext_crystal.load() ? reg::SYS_TRIGGER_CLK_SEL : 0));
        write8(reg::SYS_TRIGGER, clear, timing::kSingleAttempts);
    };
    auto deliver = [this, &r, pin, &releaseLatch](std::uint64_t timestamp_ns) {
        const bool events = static_cast<bool>(r.event_callback);
        std::uint8_t status = 0;
        if (events && !read8(features::INT_STA, status, timing::kSingleAttempts)) status = 0;
        // As in the polling readers: a frame read while the outputs were not
        // valid, or an all-zero one, is no sample.
        const auto ticket = outputs.ticket();
        auto reading = ticket ? readRawSensorData() : std::nullopt;
        if (pin) releaseLatch();
        bool suspicious = ticket && !reading;
        if (reading && !outputs.stillGood(*ticket)) reading.reset();
        if (reading && config.mode.load() != OpMode::Config && implausibleFrame(config.mode.load(), *reading)) {
            suspicious = true;
            reading.reset();
        }
        if (!watchHealth(suspicious)) return;
        if (!reading || !r.running.load()) return;
        if (events) {
            r.event_callback(InterruptEvent{*reading, status, timestamp_ns});
        } else if (r.callback) {
            r.callback(*reading);
        }
    };

    std::string why;
    if (!source->open(why)) {
        log(LogLevel::Error, why);
        r.running.store(false);
        ready.set_value(false);
        return;
    }
    // An interrupt latched before the line was watched would hold the pin
    // high for ever: released now, the next one is a new edge.
    if (pin) releaseLatch();
    ready.set_value(true);
    std::uint64_t timestamp_ns = 0;
    for (bool stopped = false; !stopped && r.running.load();) {
        switch (source->wait(r.running, timestamp_ns)) {
            case edges::Wait::Edge: deliver(timestamp_ns); break;
            // No edges come from a chip that reset itself (its interrupt
            // set-up is gone too), so the quiet line is when to look.
            case edges::Wait::Quiet:
                watchHealth(false);
                break;
            case edges::Wait::Stopped: stopped = true; break;
        }
    }
    source->close();
    log(LogLevel::Info, source->stoppedLine());
}

}  // namespace velorin
