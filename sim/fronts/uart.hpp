// The chip's UART interface on a pseudo-terminal. The driver opens
// slavePath() as a real serial port (real open, termios, poll, read, write);
// a thread on the master side answers the chip's frames from a Chip:
//
//   write  AA 00 reg len data...  ->  EE status (01 = written)
//   read   AA 01 reg len          ->  BB len data...  or  EE status
//
// Status codes: 01 ok, 02 read fail, 03 write fail, 04 invalid address,
// 05 write to a read-only register, 06 wrong start byte, 07 bus overrun,
// 08 length too high (> 128), 09 length too low, 0A receive timeout (a gap of
// more than the inter-byte timeout inside a request resets the receiver).
// A chip that does not answer (absent, gone, booting) sends nothing. A write
// of SYS_TRIGGER with the reset bit gets no answer unless setAckReset(true).
//
// Every fault setter is thread-safe and falls through to normal behaviour
// when unset or used up.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/chip/chip.hpp"

namespace velorin::sim {

namespace uart {
inline constexpr std::uint8_t START = 0xAA;
inline constexpr std::uint8_t CMD_WRITE = 0x00;
inline constexpr std::uint8_t CMD_READ = 0x01;
inline constexpr std::uint8_t READ_RESPONSE = 0xBB;
inline constexpr std::uint8_t STATUS_RESPONSE = 0xEE;
inline constexpr std::uint8_t WRITE_SUCCESS = 0x01;
inline constexpr std::uint8_t READ_FAIL = 0x02;
inline constexpr std::uint8_t WRITE_FAIL = 0x03;
inline constexpr std::uint8_t REGMAP_INVALID_ADDRESS = 0x04;
inline constexpr std::uint8_t REGMAP_WRITE_DISABLED = 0x05;
inline constexpr std::uint8_t WRONG_START_BYTE = 0x06;
inline constexpr std::uint8_t BUS_OVER_RUN = 0x07;
inline constexpr std::uint8_t MAX_LENGTH = 0x08;
inline constexpr std::uint8_t MIN_LENGTH = 0x09;
inline constexpr std::uint8_t RECEIVE_CHARACTER_TIMEOUT = 0x0A;
inline constexpr std::size_t MAX_DATA = 128;
}  // namespace uart

using Bytes = std::vector<std::uint8_t>;

class VELORIN_SIM_API UartServer {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// Opens the pty pair and starts serving. The line starts in raw mode at
    /// 38400 baud with VMIN 1, VTIME 0, so what the driver sets is visible.
    explicit UartServer(std::shared_ptr<Chip> chip);
    /// Stops the thread and closes the master (the driver's side sees a hang-up).
    ~UartServer();
    UartServer(const UartServer&) = delete;
    UartServer& operator=(const UartServer&) = delete;

    const std::string& slavePath() const;
    Chip& chip() const;

    // Line settings, as the slave side has them (ptys share one termios).
    termios lineSettings() const;
    void setLineSettings(const termios& settings);
    speed_t outputSpeed() const;
    speed_t inputSpeed() const;
    int vmin() const;
    int vtime() const;
    /// Raw 8N1: no canonical mode, echo, signals or output processing, no
    /// software flow control, CS8, no parity, one stop bit, receiver on.
    bool rawMode() const;

    // Behaviour switches.
    UartServer& setAckReset(bool ack);
    UartServer& setInterByteTimeout(Duration timeout);
    /// Reply EE 0A when a request times out (default true).
    UartServer& setReplyOnTimeout(bool reply);
    /// Wire time of a line at this many baud (10 bits a byte): the reply to a
    /// complete request leaves when the request and the reply would both have
    /// crossed the line, counted from the arrival of the request's first
    /// byte (the server sleeps, then spins the last 200 us, so that the reply
    /// leaves on time). 0: replies leave at once (default).
    UartServer& setWireBaud(std::uint32_t baud);

    // Faults.
    UartServer& setSilent(bool silent);
    /// The next n read requests are answered EE status instead.
    UartServer& failReads(unsigned n, std::uint8_t status = uart::BUS_OVER_RUN);
    /// The next n write requests are answered EE status and not applied.
    UartServer& failWrites(unsigned n, std::uint8_t status = uart::REGMAP_INVALID_ADDRESS);
    /// Every request is answered EE 07 for this long (the chip is busy).
    UartServer& busyFor(Duration d);
    /// The next n read responses carry a count one more than requested.
    UartServer& wrongReadCount(unsigned n);
    /// Replies go out one byte at a time with this gap (zero: off).
    UartServer& setTrickle(Duration gap);
    /// The next n replies are sent only after this delay.
    UartServer& delayReplies(unsigned n, Duration delay);
    /// The next n replies have their first byte inverted.
    UartServer& garbleReplies(unsigned n);
    /// The next n replies lose their second half (at least the last byte).
    UartServer& truncateReplies(unsigned n);
    /// The next n read responses with a data byte at offset (0: the first
    /// data byte) have that byte XORed with mask, as line noise would: the
    /// frame stays well formed (the protocol has no checksum). Responses
    /// shorter than that pass untouched and do not count.
    UartServer& corruptPayloads(unsigned n, std::size_t offset, std::uint8_t mask);
    /// Read responses corrupted so far by corruptPayloads.
    std::uint64_t corruptedPayloads() const;
    /// Fault soak: each reply is, with this probability, garbled, truncated,
    /// dropped or delayed by up to 2 inter-byte timeouts (seeded, repeatable).
    UartServer& setRandomFaults(double probability, std::uint32_t seed = 1);
    /// Noise on the line: each reply has, with this probability, one bit
    /// flipped in one of its bytes (bit 0..7, or -1 for any), as it leaves.
    /// The record of replies keeps what went out on the line.
    UartServer& setLineCorruption(double probability, int bit = -1, std::uint32_t seed = 1);
    /// Replies the line corrupted so far.
    std::uint64_t corruptedReplies() const;
    /// A request longer than this many bytes overruns the receive buffer: it
    /// is answered EE 07 and its remaining bytes are discarded (0: off).
    UartServer& setReceiveBuffer(std::size_t bytes);

    // Records.
    /// Each request frame as received (also incomplete ones that timed out
    /// and stray bytes answered EE 06).
    std::vector<Bytes> requests() const;
    /// Each reply as sent.
    std::vector<Bytes> replies() const;
    void clearRecords();
    bool waitForRequests(std::size_t count, Duration timeout) const;
    bool waitForReplies(std::size_t count, Duration timeout) const;

private:
    void run();
    void feed(std::uint8_t byte);
    void timeoutRequest();
    void handleRequest(const Bytes& request);
    void reply(Bytes bytes);
    void sendAll(const std::uint8_t* data, std::size_t n);
    void recordRequest(const Bytes& request);

    std::shared_ptr<Chip> chip_;
    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up
    int wake_ = -1;
    std::string slave_path_;
    std::thread thread_;

    // Receiver state, server thread only.
    Bytes pending_;
    std::size_t discard_ = 0;
    std::chrono::steady_clock::time_point request_start_{};  // first byte of pending_
    std::chrono::steady_clock::time_point reply_due_{};      // zero: at once

    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    // Guarded by mutex_:
    bool stop_ = false;
    bool ack_reset_ = false;
    bool reply_on_timeout_ = true;
    std::uint32_t wire_baud_ = 0;
    Duration inter_byte_timeout_ = std::chrono::milliseconds(30);
    bool silent_ = false;
    unsigned fail_reads_ = 0;
    std::uint8_t fail_read_status_ = uart::BUS_OVER_RUN;
    unsigned fail_writes_ = 0;
    std::uint8_t fail_write_status_ = uart::REGMAP_INVALID_ADDRESS;
    std::chrono::steady_clock::time_point busy_until_{};
    unsigned wrong_count_ = 0;
    Duration trickle_gap_{};
    unsigned delayed_ = 0;
    Duration delay_{};
    unsigned garble_ = 0;
    unsigned truncate_ = 0;
    unsigned corrupt_ = 0;
    std::size_t corrupt_offset_ = 0;
    std::uint8_t corrupt_mask_ = 0;
    std::uint64_t corrupted_ = 0;
    double random_probability_ = 0.0;
    std::mt19937 rng_{1};
    std::size_t receive_buffer_ = 0;
    double corrupt_probability_ = 0.0;
    int corrupt_bit_ = -1;
    std::mt19937 corrupt_rng_{1};
    std::uint64_t line_corrupted_ = 0;
    std::vector<Bytes> requests_;
    std::vector<Bytes> replies_;
};

}  // namespace velorin::sim
