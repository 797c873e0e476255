// The mock loop: no line, an "edge" every 10 ms. A device on a caller's
// Transport has no interrupt pin the library could watch.
#include "edges/edge_source.hpp"

#include "impl.hpp"

namespace velorin::edges {

namespace {
class MockEdges final : public EdgeSource {
public:
    bool open(std::string&) override { return true; }

    Wait wait(const std::atomic<bool>& running, std::uint64_t& timestamp_ns) override {
        timestamp_ns = 0;
        waitWhileRunning(std::chrono::steady_clock::now() + timing::kMockInterruptInterval, running);
        return running.load() ? Wait::Edge : Wait::Stopped;
    }

    void close() noexcept override {}
    const char* stoppedLine() const noexcept override { return "Mock hardware interrupt thread stopped."; }
    bool fromChipPin() const noexcept override { return false; }
};
}  // namespace

std::unique_ptr<EdgeSource> mockEdges() { return std::make_unique<MockEdges>(); }

}  // namespace velorin::edges
