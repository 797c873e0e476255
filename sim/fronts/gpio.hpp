// The virtual sysfs GPIO tree under /sys/class/gpio, served by the preload
// shim: export, unexport and gpioN/{direction,edge,value,active_low}.
//
// Behaves like the kernel's sysfs GPIO: gpioN/* exist only while N is
// exported; export of a pin that does not exist fails EINVAL, of an exported
// one EBUSY; a value file reports POLLPRI|POLLERR once the line has had an
// edge (as configured in edge) since the file was opened or last read from
// offset 0.
//
// The same lines are served by a GPIO character device, /dev/gpiochip0 (line
// offset = pin number): GPIO_GET_CHIPINFO_IOCTL, GPIO_V2_GET_LINEINFO_IOCTL
// (line N named GPIO<N>, as a Raspberry Pi names its header's lines), and
// GPIO_V2_GET_LINE_IOCTL
// for one input line with rising-edge detection, whose descriptor reads
// struct gpio_v2_line_event records (CLOCK_MONOTONIC timestamps) and polls
// POLLIN while events wait. A line exported through sysfs, or already
// requested, is EBUSY; a pin that does not exist EINVAL. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/vfs/vfs.hpp"

namespace velorin::sim {

struct GpioWrite {
    std::string path;
    std::string text;  // exactly the bytes written
    bool operator==(const GpioWrite&) const = default;
};

class GpioFile;

class VELORIN_SIM_API Gpio {
public:
    static constexpr int DEFAULT_FIRST_PIN = 0;
    static constexpr int DEFAULT_LAST_PIN = 53;  // a Raspberry Pi's header and internal lines

    Gpio();

    /// Pins first..last exist (can be exported).
    Gpio& setPins(int first, int last);
    /// When disabled the shim leaves /sys/class/gpio to the real file system.
    Gpio& setEnabled(bool enabled);
    bool enabled() const;
    /// Back to the defaults: pins 0..53, nothing exported, no writes logged.
    void reset();

    bool pinExists(int pin) const;
    bool isExported(int pin) const;
    std::string direction(int pin) const;
    std::string edge(int pin) const;
    int value(int pin) const;

    /// Sets the line level; a change is an edge when edge says so.
    void setValue(int pin, int value);
    /// A pulse seen as a rising edge (level 1 afterwards), also when the line
    /// was already high; raises the event when edge is rising or both.
    void risingEdge(int pin);
    /// True when a rising edge on the pin would be seen: exported with edge
    /// rising or both, or requested through the character device.
    bool wantsRisingEdges(int pin) const;
    /// The chip's interrupt pin wired to every line, free-running: a rising
    /// edge on each line that would see one.
    void pulseRisingLines();
    /// The chip's interrupt pin wired to every exported or requested line,
    /// latched: rose (a new latch since the last call) is a rising edge on
    /// each line that would see one; a low level leaves every such line low.
    void followInterruptPin(bool rose, bool level);
    /// Whether the pin is requested through the character device now.
    bool isRequested(int pin) const;
    /// Edge events raised on the pin since its export.
    std::uint64_t edgeEvents(int pin) const;
    /// Value files of the pin open now.
    int openValueFiles(int pin) const;

    /// Every write to a sysfs GPIO file, in order, failed ones included.
    std::vector<GpioWrite> writes() const;
    void clearWrites();

    /// Called after each successful open of a GPIO file of this process
    /// (the shared chip's client then follows its samples); null: none.
    static void setOpenHook(void (*hook)());

    // The files (gpio_sysfs.cpp, gpio_cdev.cpp), registered with the file table.
    static constexpr const char* CHIP_PATH = "/dev/gpiochip0";
    std::shared_ptr<vfs::File> openChip(const std::string& path, int& err);
    std::shared_ptr<vfs::File> openFile(const std::string& path, int flags, int& err);

private:
    friend class GpioFile;
    friend class GpioChipFile;
    friend class GpioLineFile;

    struct Pin {
        bool exported = false;
        std::uint64_t generation = 0;  // bumped by export and unexport
        std::string direction = "in";
        std::string edge = "none";
        int active_low = 0;
        int value = 0;
        std::uint64_t events = 0;
        int open_value_files = 0;
        bool requested = false;                        // by a character-device line
        std::vector<std::uint64_t> line_events;        // their timestamps, not yet read
        std::uint32_t line_seqno = 0;
    };

    void raiseLocked(Pin& pin, bool rising);

    mutable std::mutex mutex_;
    // Guarded by mutex_:
    int first_ = DEFAULT_FIRST_PIN;
    int last_ = DEFAULT_LAST_PIN;
    bool enabled_ = true;
    std::map<int, Pin> pins_;
    std::vector<GpioWrite> writes_;
};

/// The process's GPIO tree.
VELORIN_SIM_API Gpio& gpio();

}  // namespace velorin::sim
