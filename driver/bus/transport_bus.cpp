// The caller's Transport behind the bus interface, and the Transport's own
// defaults.
#include "bus/transport_bus.hpp"

namespace velorin {

Transport::~Transport() = default;

std::string Transport::describe() const { return "transport"; }

namespace bus {

bool TransportBus::open() {
    open_ = reported(transport_->open());
    return open_;
}

void TransportBus::close() {
    if (!open_) return;
    transport_->close();
    open_ = false;
}

bool TransportBus::reported(bool ok) noexcept {
    if (!ok) events_.busFailed(ErrorCode::TransportError, 0);
    return ok;
}

// The driver's only one-byte transfers are its single-register ones.
bool TransportBus::read(std::uint8_t reg, std::uint8_t* data, std::size_t count) {
    const auto n = static_cast<std::uint8_t>(count);
    return reported(n == 1 ? transport_->read8(reg, *data) : transport_->readLen(reg, data, n));
}

bool TransportBus::write(std::uint8_t reg, const std::uint8_t* data, std::size_t count) {
    const auto n = static_cast<std::uint8_t>(count);
    return reported(n == 1 ? transport_->write8(reg, *data) : transport_->writeLen(reg, data, n));
}

}  // namespace bus
}  // namespace velorin
