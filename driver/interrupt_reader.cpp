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
        std::lock_guard lock(d.bus_mutex);
        mock = d.busOpen() && d.bus->mocksInterrupts();
    }
    if (mock) return edges::mockEdges();
    if (!d.irq_gpio_chip.empty()) return edges::gpioChardevEdges(d.irq_gpio_chip, d.irq_gpio_line);
    return edges::sysfsGpioEdges(d.irq_gpio_pin);
}
}  // namespace

void BNO055::Impl::irqWorker(std::promise<bool>& ready) {
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    const std::unique_ptr<edges::EdgeSource> source = edgeSource(*this);
    // The chip latches its INT pin high until RST_INT: the pin is released
    // after each read, so that the next interrupt makes a new edge.
    const bool pin = source->fromChipPin();
    auto releaseLatch = [this] {
        const std::uint8_t clear = static_cast<std::uint8_t>(
            features::SYS_TRIGGER_RST_INT | (ext_crystal.load() ? reg::SYS_TRIGGER_CLK_SEL : 0));
        write8(reg::SYS_TRIGGER, clear, timing::kSingleAttempts);
    };
    auto deliver = [this, pin, &releaseLatch](std::uint64_t timestamp_ns) {
        const bool events = static_cast<bool>(irq_event_callback);
        std::uint8_t status = 0;
        if (events && !read8(features::INT_STA, status, timing::kSingleAttempts)) status = 0;
        // As in the polling readers: a frame read while the outputs were not
        // valid, or an all-zero one, is no sample.
        const auto ticket = outputs.ticket();
        auto reading = ticket ? readRawSensorData() : std::nullopt;
        if (pin) releaseLatch();
        bool suspicious = ticket && !reading;
        if (reading && !outputs.stillGood(*ticket)) reading.reset();
        if (reading && mode.load() != OpMode::Config && implausibleFrame(mode.load(), *reading)) {
            suspicious = true;
            reading.reset();
        }
        if (!watchHealth(suspicious)) return;
        if (!reading || !irq_running.load()) return;
        if (events) {
            irq_event_callback(InterruptEvent{*reading, status, timestamp_ns});
        } else if (irq_callback) {
            irq_callback(*reading);
        }
    };

    std::string why;
    if (!source->open(why)) {
        log(LogLevel::Error, why);
        irq_running.store(false);
        ready.set_value(false);
        return;
    }
    // An interrupt latched before the line was watched would hold the pin
    // high for ever: released now, the next one is a new edge.
    if (pin) releaseLatch();
    ready.set_value(true);
    std::uint64_t timestamp_ns = 0;
    for (bool stopped = false; !stopped && irq_running.load();) {
        switch (source->wait(irq_running, timestamp_ns)) {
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
