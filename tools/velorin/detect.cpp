// velorin detect: find the BNO055s on this machine's I2C bus nodes (and, with
// --serial, serial ports), looking only: each probe is a read of the
// identity, page, mode and calibration registers, nothing is written to a
// chip and nothing resets one.

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {

// Collects two flat lists, one Node for each bus node or port tried and one Found for each device
// that answered, then renders both as text or JSON. scanI2c gets its paths from listDev, opens
// each one and lets probeI2c read the addresses below; scanSerial appends to the same lists
// through the driver's attach(). runDetect finishes the scans before it emits anything, and its
// exit status comes from the Found list. findChips and whereDetectFinds reuse the I2C scan alone,
// so that another message can say where a chip was found. A node that cannot be opened becomes
// data in its Node, and the scan goes on with the next one.
constexpr std::uint8_t ADDRESSES[] = {0x28, 0x29};
// Compared with the byte read from register 0x00. scanSerial also stores it itself after a
// successful attach(), so records from both scans can be tested in the same way.
constexpr std::uint8_t CHIP_ID = 0xA0;
constexpr std::uint8_t REG_CHIP_ID = 0x00;  // 0x00..0x06 identity, 0x07 PAGE_ID
constexpr std::uint8_t REG_CALIB_STAT = 0x35;
constexpr std::uint8_t REG_OPR_MODE = 0x3D;

// One device that answered. Exactly one of address and baud is set, by the scan that made the
// record, and where() and jsonOf choose their wording by whether address is present. An optional
// that was not read stays empty: textOf then leaves its line out and jsonOf writes null.
struct Found {
    std::string node;
    std::optional<std::uint8_t> address;  // I2C
    std::optional<int> baud;              // serial
    std::uint8_t chip_id = 0;
    std::optional<velorin::ChipIdentity> identity;  // page 0 only
    std::optional<OpMode> mode;
    std::optional<velorin::CalibrationStatus> calibration;
    std::string note;  // why some of it is missing
};

// One path tried, whether or not anything answered on it. The empty error is the only mark of an
// opened node, so every failure path has to fill error as well as reason; reason is the short word
// that goes into the JSON beside the full sentence.
struct Node {
    std::string path;
    std::string error;   // empty: opened
    std::string reason;  // "permission", "not an adapter", ...
    bool serial = false;
};

// The entries of /dev whose names start with one of the prefixes, in the
// order of their numbers (i2c-2 before i2c-10).
std::vector<std::string> listDev(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/dev");
    // An unreadable /dev gives an empty list, the same as a /dev without matching entries; callers
    // cannot tell the two apart.
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        for (const char* p : prefixes) {
            const std::size_t n = std::strlen(p);
            // The strict size test demands at least one character after the prefix, because all_of
            // is true for an empty range and would let a bare "ttyUSB" through. With the prefix
            // "ttyUSB", "ttyUSB0" passes and "ttyUSB0x" does not.
            if (name.size() > n && name.compare(0, n, p) == 0 &&
                std::all_of(name.begin() + static_cast<long>(n), name.end(), [](unsigned char c) {
                    // The lambda takes unsigned char because isdigit is undefined for negative
                    // values, which a plain char can hold.
                    return std::isdigit(c) != 0;
                })) {
                names.push_back(name);
            }
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const auto split = [](const std::string& s) {
            const auto d = s.find_first_of("0123456789");
            return std::pair(s.substr(0, d), std::stol(s.substr(d)));
        };
        return split(a) < split(b);
    });
    for (auto& n : names) n = "/dev/" + n;
    return names;
}

// One combined transfer: the register pointer, then count bytes read.
bool readRegisters(int fd, std::uint8_t address, std::uint8_t reg, std::uint8_t* out, std::uint16_t count) {
    // The first message writes the one-byte register pointer and the second reads with I2C_M_RD.
    // Sent as one transfer they are joined by a repeated start, so no other bus user can move the
    // pointer in between. The address travels in each message, so no I2C_SLAVE call comes first.
    i2c_msg msgs[2] = {{address, 0, 1, &reg}, {address, I2C_M_RD, count, out}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    // I2C_RDWR returns the number of messages completed, so anything but 2 means that the read did
    // not happen in full.
    return ::ioctl(fd, I2C_RDWR, &data) == 2;
}

// Returns nullopt only when the first read fails, which is the usual case of no device at the
// address. Any device that does answer gives a record, and later failures just leave its optional
// fields empty.
std::optional<Found> probeI2c(int fd, const std::string& path, std::uint8_t address) {
    // Eight bytes cover 0x00 to 0x07, so the identity and the page number come from the same
    // transfer and id[7] tells which page the other bytes belong to.
    std::uint8_t id[8] = {};
    if (!readRegisters(fd, address, REG_CHIP_ID, id, sizeof id)) return std::nullopt;
    Found f;
    f.node = path;
    f.address = address;
    f.chip_id = id[0];
    if (id[7] != 0) {
        // Another program left the chip on register page 1; switching pages
        // would be a write.
        f.note = format("register page %u is selected: identity, mode and calibration not read", id[7]);
        return f;
    }
    // A different id ends the probe before the mode and calibration registers are read, since
    // their addresses mean something only on a BNO055. The record keeps an empty note, which is
    // how the renderers recognise another device.
    if (id[0] != CHIP_ID) return f;
    // The revision arrives low byte first: id[4] = 0x11 and id[5] = 0x03 give 0x0311, which textOf
    // prints as 3.17.
    f.identity = velorin::ChipIdentity{id[0], id[1], id[2], id[3], static_cast<std::uint16_t>(id[4] | (id[5] << 8)),
                                       id[6]};
    std::uint8_t v = 0;
    // The mode is in the low four bits; the mask drops the upper ones so that they cannot produce
    // a value outside the 16 possible codes.
    if (readRegisters(fd, address, REG_OPR_MODE, &v, 1)) f.mode = static_cast<OpMode>(v & 0x0F);
    if (readRegisters(fd, address, REG_CALIB_STAT, &v, 1)) {
        // Four two-bit levels are unpacked from the top bits down, each 0 to 3. For example 0xB4
        // is 10 11 01 00 in binary and gives 2, 3, 1, 0.
        f.calibration = velorin::CalibrationStatus{static_cast<std::uint8_t>((v >> 6) & 3),
                                                   static_cast<std::uint8_t>((v >> 4) & 3),
                                                   static_cast<std::uint8_t>((v >> 2) & 3),
                                                   static_cast<std::uint8_t>(v & 3)};
    }
    return f;
}

// Gives the sentence for people as the return value and the short word for JSON through reason.
// serial only selects which group the permission advice names. The caller passes errno straight
// after the failed open, before another call can change it.
std::string openError(int err, bool serial, std::string& reason) {
    if (err == EACCES || err == EPERM) {
        reason = "permission";
        return std::string("permission denied: add yourself to the ") + (serial ? "dialout" : "i2c") +
               " group (sudo usermod -aG " + (serial ? "dialout" : "i2c") + " $USER, then log in again)";
    }
    if (err == EBUSY) {
        reason = "busy";
        return "busy (another program holds it)";
    }
    reason = "error";
    return std::strerror(err);
}

// Every I2C node with the chips on it; nodes that cannot be opened keep the reason.
void scanI2c(std::vector<Node>& nodes, std::vector<Found>& found, const std::string& except_path,
             std::uint8_t except_address) {
    for (const std::string& path : listDev({"i2c-"})) {
        Node node{path, {}, {}, false};
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            node.error = openError(errno, false, node.reason);
            nodes.push_back(node);
            continue;
        }
        unsigned long funcs = 0;
        // I2C_FUNCS serves two purposes: its failure shows that the node is not an I2C adapter,
        // and its bits tell whether the adapter supports the I2C_RDWR transfer that readRegisters
        // depends on. An adapter limited to SMBus is therefore turned away here, with its own
        // wording.
        const bool adapter = ::ioctl(fd, I2C_FUNCS, &funcs) == 0;
        if (!adapter || (funcs & I2C_FUNC_I2C) == 0) {
            node.reason = "not an adapter";
            // errno still belongs to the I2C_FUNCS call here, so the text has to be built before
            // close(), which may overwrite it.
            node.error = adapter ? std::string("an I2C adapter without combined transfers (SMBus only)")
                                 : std::string("not an I2C adapter (") + std::strerror(errno) + ")";
            ::close(fd);
            nodes.push_back(node);
            continue;
        }
        // Stored before probing and with an empty error, so the node counts as looked at even when
        // neither address answers.
        nodes.push_back(node);
        for (const std::uint8_t address : ADDRESSES) {
            // Lets a caller leave out the one place it already knows about; the other address on
            // the same node is still probed. runDetect passes an empty path, which equals no
            // listed path, so it skips nothing.
            if (path == except_path && address == except_address) continue;
            if (auto f = probeI2c(fd, path, address)) found.push_back(*f);
        }
        ::close(fd);
    }
}

// Serial ports: the driver's attach() over its UART path, which looks for the
// identity with plain read requests and resets nothing (it selects register
// page 0 when another program left page 1).
void scanSerial(std::vector<Node>& nodes, std::vector<Found>& found, int baud) {
    std::vector<std::string> ports = listDev({"ttyUSB", "ttyACM", "ttyAMA"});
    for (const char* alias : {"/dev/serial0", "/dev/serial1"}) {
        // access() follows symbolic links, so an alias whose target does not exist is left out.
        // Each alias goes to the front, which puts serial1 ahead of serial0 when both exist.
        if (::access(alias, F_OK) == 0) ports.insert(ports.begin(), alias);
    }
    for (const std::string& path : ports) {
        Node node{path, {}, {}, true};
        // This open only finds out whether the port can be used, and gives openError its errno.
        // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps
        // open() from waiting for a carrier. The descriptor is closed again before the driver gets
        // the path.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            node.error = openError(errno, true, node.reason);
            nodes.push_back(node);
            continue;
        }
        ::close(fd);
        nodes.push_back(node);
        BNO055::UARTConfig config;
        config.port = path;
        config.baudrate = baud;
        BNO055 imu(config);
        // An empty logger keeps the driver quiet, because a port without a BNO055 is an ordinary
        // result of a scan and not something to log.
        imu.setLogger([](LogLevel, std::string_view) {});
        if (!imu.attach()) {
            const auto e = imu.lastError();
            // WrongChip means that something answered with another id, so it is recorded as
            // another device. After any other attach() failure the port appears only among the
            // nodes, as opened with nothing found.
            if (e.code == velorin::ErrorCode::WrongChip) {
                Found f;
                f.node = path;
                f.baud = baud;
                f.chip_id = e.chip_id;
                found.push_back(f);
            }
            continue;
        }
        Found f;
        f.node = path;
        f.baud = baud;
        f.chip_id = CHIP_ID;
        // The three getters share one try block, so the first failure skips the rest. If getMode()
        // throws, the identity is kept, mode and calibration stay empty and the note carries the
        // reason.
        try {
            f.identity = imu.getIdentity();
            f.mode = imu.getMode();
            f.calibration = imu.getCalibrationStatus();
        } catch (const velorin::IMUError& e) {
            f.note = e.what();
        }
        found.push_back(f);
    }
}

std::string where(const Found& f) {
    return f.address ? format("%s at 0x%02X", f.node.c_str(), *f.address)
                     : format("%s at %d baud", f.node.c_str(), f.baud.value_or(115200));
}

std::string textOf(const std::vector<Node>& nodes, const std::vector<Found>& found) {
    std::string out;
    for (const Found& f : found) {
        // The note is part of the test because probeI2c sets it when another register page was
        // selected, and then the id byte was not read from the identity page. Only a foreign id
        // without a note is listed as another device.
        if (f.chip_id != CHIP_ID && f.note.empty()) {
            out += "  " + where(f) + format(": another device (chip id 0x%02X, not a BNO055)\n", f.chip_id);
            continue;
        }
        out += "  " + where(f) + ": BNO055\n";
        if (f.identity) {
            const auto& id = *f.identity;
            out += format("      parts        accelerometer 0x%02X, magnetometer 0x%02X, gyroscope 0x%02X\n",
                          id.accel_id, id.mag_id, id.gyro_id);
            out += format("      firmware     %u.%u (0x%04X), bootloader 0x%02X\n", id.software_revision >> 8,
                          id.software_revision & 0xFF, id.software_revision, id.bootloader_revision);
        }
        if (f.mode) out += "      mode         " + modeName(*f.mode) + "\n";
        if (f.calibration) out += "      calibration  " + levelsText(*f.calibration) + "\n";
        if (!f.note.empty()) out += "      note         " + shown(f.note) + "\n";
    }
    for (const Node& n : nodes) {
        if (!n.error.empty()) out += "  " + n.path + ": not opened: " + n.error + "\n";
    }
    // Uses the exact opposite of the other-device test above, so the total agrees with the number
    // of entries headed BNO055.
    const auto chips = std::count_if(found.begin(), found.end(), [](const Found& f) {
        return f.chip_id == CHIP_ID || !f.note.empty();
    });
    const auto opened = std::count_if(nodes.begin(), nodes.end(), [](const Node& n) { return n.error.empty(); });
    out += format("  %ld BNO055%s found; %ld of %zu bus nodes and ports looked at", static_cast<long>(chips),
                  chips == 1 ? "" : "s", static_cast<long>(opened), nodes.size());
    if (nodes.empty()) out += " (no /dev/i2c-* here: enable I2C, on a Raspberry Pi with sudo raspi-config)";
    return out + "\n";
}

// Builds three arrays as separate strings and joins them at the end, because chips and other
// devices are mixed in one list. Each append puts a comma first unless its array is still empty.
std::string jsonOf(const std::vector<Node>& nodes, const std::vector<Found>& found) {
    std::string chips, others, buses;
    for (const Found& f : found) {
        std::string item = "{\"bus\":" + jsonString(f.node);
        item += f.address ? format(",\"address\":%u", *f.address) : format(",\"baud\":%d", f.baud.value_or(0));
        item += format(",\"chip_id\":%u", f.chip_id);
        // item is still an open object at this point. Another device is closed here with its bus,
        // address or baud and id only; a chip goes on to get its remaining keys, which are present
        // in every chip entry, with null for what was not read.
        if (f.chip_id != CHIP_ID && f.note.empty()) {
            others += (others.empty() ? "" : ",") + item + "}";
            continue;
        }
        item += ",\"identity\":" + (f.identity ? identityJson(*f.identity) : std::string("null"));
        item += ",\"mode\":" + (f.mode ? jsonString(modeName(*f.mode)) : std::string("null"));
        item += ",\"calibration\":" + (f.calibration ? calibrationJson(*f.calibration) : std::string("null"));
        item += ",\"note\":" + (f.note.empty() ? std::string("null") : jsonString(f.note)) + "}";
        chips += (chips.empty() ? "" : ",") + item;
    }
    for (const Node& n : nodes) {
        std::string item = "{\"path\":" + jsonString(n.path) + ",\"kind\":" + (n.serial ? "\"serial\"" : "\"i2c\"") +
                           ",\"opened\":" + (n.error.empty() ? "true" : "false");
        // reason and error appear only for nodes that were not opened, so a reader of the JSON
        // should look at opened first.
        if (!n.error.empty()) item += ",\"reason\":" + jsonString(n.reason) + ",\"error\":" + jsonString(n.error);
        buses += (buses.empty() ? "" : ",") + item + "}";
    }
    return "{\"chips\":[" + chips + "],\"other_devices\":[" + others + "],\"buses\":[" + buses + "]}\n";
}

}  // namespace

std::vector<std::pair<std::string, std::uint8_t>> findChips(const std::string& except_path,
                                                            std::uint8_t except_address) {
    std::vector<Node> nodes;
    std::vector<Found> found;
    scanI2c(nodes, found, except_path, except_address);
    std::vector<std::pair<std::string, std::uint8_t>> out;
    for (const Found& f : found) {
        // Keeps only records whose id byte matches, so a device that merely has a note is not
        // offered as a place to connect to. The nodes list is dropped, and with it the reasons for
        // failed opens.
        if (f.address && f.chip_id == CHIP_ID) out.emplace_back(f.node, *f.address);
    }
    return out;
}

std::string whereDetectFinds(const std::string& except_path, std::uint8_t except_address) {
    const auto chips = findChips(except_path, except_address);
    // The empty result lets a caller append the return value to its message without a test.
    // Otherwise it starts with "; " and reads as a continuation, for example "; velorin detect
    // finds a BNO055 on /dev/i2c-1 at 0x29 (--i2c /dev/i2c-1 --address 0x29)".
    if (chips.empty()) return {};
    std::string list;
    // At most four places are listed, to keep the message short; the suggested options are those
    // of the first one.
    for (std::size_t i = 0; i < chips.size() && i < 4; ++i) {
        list += format("%s%s at 0x%02X", i == 0 ? "" : ", ", shown(chips[i].first).c_str(), chips[i].second);
    }
    return "; velorin detect finds a BNO055 on " + list + " (--i2c " + shown(chips[0].first) +
           format(" --address 0x%02X)", chips[0].second);
}

int runDetect(const Options& o, Reporter&) {
    std::vector<Node> nodes;
    std::vector<Found> found;
    scanI2c(nodes, found, {}, 0);
    if (o.serial) scanSerial(nodes, found, o.baud);
    checkInterrupted();
    emitChecked(o.format == Format::Json ? jsonOf(nodes, found) : textOf(nodes, found));
    const bool any = std::any_of(found.begin(), found.end(), [](const Found& f) { return f.chip_id == CHIP_ID; });
    return any ? 0 : EXIT_FAILED;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

// printHelp holds the same words in its detect branch, so an edit here has to be made there too.
// The text is a format string, so a literal percent sign would have to be doubled.
std::string help() {
    return format("Usage: velorin detect [--serial [--baud RATE]] [--format text|json]\n\n"
                  "Looks for BNO055s at 0x28 and 0x29 on every I2C bus node (/dev/i2c-*), as\n"
                  "i2cdetect does: it reads the identity, page, mode and calibration registers\n"
                  "and never writes to a chip or resets one. For each chip: the bus node, the\n"
                  "address, identity and revisions, operating mode and calibration levels.\n"
                  "Nodes that cannot be opened are listed with the reason. Exit 1 when none\n"
                  "is found.\n\n"
                  "  --serial          also the serial ports (ttyUSB*, ttyACM*, ttyAMA*, serial0/1)\n"
                  "  --baud RATE       their baud rate (default 115200)\n"
                  "  -f, --format F    text or json\n");
}

OptionList options() {
    // Static, so the list is built on the first call and later calls reuse it.
    static const std::vector<OptionDef> own = {
        {.name = "--serial", .apply = [](Options& o, const std::string&) { o.serial = true; }},
    };
    return optionsOf(own) + sharedOptions({"--baud", "--verbose", "--format"});
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes this one visible
// to other source files. The designated initializers must stay in the order in which Command
// declares its members.
extern const Command DETECT_COMMAND{
    .name = "detect",
    .summary = "list the BNO055s on the I2C buses (and serial ports), reading only",
    .run = runDetect,
    .help = help,
    .options = options,
    .check = checkTextOrJson};

}  // namespace velorin_tool
