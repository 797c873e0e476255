// The UART server's controls: its behaviour settings, the faults it injects
// on the line, and the records of what it received and sent.
#include "sim/fronts/uart.hpp"

namespace velorin::sim {

// Like the other setters here, takes the mutex the server thread reads its settings under and
// returns the server, so calls can be chained.
UartServer& UartServer::setAckReset(bool ack) {
    std::lock_guard lock(mutex_);
    ack_reset_ = ack;
    return *this;
}

UartServer& UartServer::setInterByteTimeout(Duration timeout) {
    std::lock_guard lock(mutex_);
    inter_byte_timeout_ = timeout;
    return *this;
}

UartServer& UartServer::setReplyOnTimeout(bool reply) {
    std::lock_guard lock(mutex_);
    reply_on_timeout_ = reply;
    return *this;
}

// Changes only the timing of replies; the terminal's own speed settings stay as they are.
UartServer& UartServer::setWireBaud(std::uint32_t baud) {
    std::lock_guard lock(mutex_);
    wire_baud_ = baud;
    return *this;
}

UartServer& UartServer::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
    return *this;
}

// Replaces the remaining count and does not add to it: failReads(3) followed by failReads(1)
// leaves one failure, and 0 cancels.
UartServer& UartServer::failReads(unsigned n, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    fail_reads_ = n;
    fail_read_status_ = status;
    return *this;
}

UartServer& UartServer::failWrites(unsigned n, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    fail_writes_ = n;
    fail_write_status_ = status;
    return *this;
}

// Counted from this call, not from the next request. A later call replaces the deadline, so a zero
// duration ends the busy period.
UartServer& UartServer::busyFor(Duration d) {
    std::lock_guard lock(mutex_);
    busy_until_ = Clock::now() + d;
    return *this;
}

UartServer& UartServer::wrongReadCount(unsigned n) {
    std::lock_guard lock(mutex_);
    wrong_count_ = n;
    return *this;
}

UartServer& UartServer::setTrickle(Duration gap) {
    std::lock_guard lock(mutex_);
    trickle_gap_ = gap;
    return *this;
}

UartServer& UartServer::delayReplies(unsigned n, Duration delay) {
    std::lock_guard lock(mutex_);
    delayed_ = n;
    delay_ = delay;
    return *this;
}

UartServer& UartServer::garbleReplies(unsigned n) {
    std::lock_guard lock(mutex_);
    garble_ = n;
    return *this;
}

UartServer& UartServer::truncateReplies(unsigned n) {
    std::lock_guard lock(mutex_);
    truncate_ = n;
    return *this;
}

// The running total in corrupted_ is kept. A mask of 0 leaves the byte as it was but still counts.
UartServer& UartServer::corruptPayloads(unsigned n, std::size_t offset, std::uint8_t mask) {
    std::lock_guard lock(mutex_);
    corrupt_ = n;
    corrupt_offset_ = offset;
    corrupt_mask_ = mask;
    return *this;
}

std::uint64_t UartServer::corruptedPayloads() const {
    std::lock_guard lock(mutex_);
    return corrupted_;
}

// Reseeding restarts the sequence even when the probability stays the same.
UartServer& UartServer::setRandomFaults(double probability, std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    random_probability_ = probability;
    rng_.seed(seed);
    return *this;
}

UartServer& UartServer::setLineCorruption(double probability, int bit, std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    corrupt_probability_ = probability;
    // A bit outside 0..7, such as 9, means any bit; shifted as it is, it would fall outside the
    // byte and flip nothing.
    corrupt_bit_ = bit >= 0 && bit <= 7 ? bit : -1;
    corrupt_rng_.seed(seed);
    return *this;
}

std::uint64_t UartServer::corruptedReplies() const {
    std::lock_guard lock(mutex_);
    return line_corrupted_;
}

// feed() reads this for each byte from the fourth on, so it can also affect a request already
// being received.
UartServer& UartServer::setReceiveBuffer(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    receive_buffer_ = bytes;
    return *this;
}

// Returns a copy, so the caller can look through it while the server goes on recording.
std::vector<Bytes> UartServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Bytes> UartServer::replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

// The waits below count from zero again afterwards; the corruption totals are not reset.
void UartServer::clearRecords() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    replies_.clear();
}

// Counts all recorded requests, not just new ones: with 3 on record, waiting for 3 returns true at
// once, and the next one needs 4. Returns false if the time runs out first.
bool UartServer::waitForRequests(std::size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Dropped or withheld replies are never recorded, so waiting for one lasts the full timeout.
bool UartServer::waitForReplies(std::size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] { return replies_.size() >= count; });
}

}  // namespace velorin::sim
