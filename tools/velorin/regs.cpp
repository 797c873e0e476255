// velorin regs: the chip's registers for debugging, as i2cdump, i2cget and
// i2cset show and set them: both pages dumped, one register read or written.

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "command.hpp"
#include "common.hpp"
#include "device_access.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {

// runRegs dumps page 0 and then page 1, and this count is the bound of that loop.
constexpr int PAGES = 2;
constexpr unsigned REGISTERS = 0x80;  // per page

// Base 0 lets strtol take 0x hex as well as decimal, so "0x37" and "55" give the same register.
// The whole text must be a number: for "12z" the end pointer stops at 'z' and the value is
// refused. An empty text never reaches strtol, and the empty() test comes first below because end
// is still null then.
long parseByte(const std::string& text, long hi, const char* what) {
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    const long v = text.empty() ? -1 : std::strtol(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || v < 0 || v > hi) {
        throw UsageError(std::string("regs needs ") + what + ", not '" + shown(text) + "'", "regs");
    }
    return v;
}

// The page is selected for the access and page 0, where the driver expects
// the chip, is selected again afterwards, whatever happens.
class PageSelection {
public:
    // Page 0 costs no bus write, as the chip is expected to be there already. For another page a
    // failed write throws, so no access goes on to hit the same address on the wrong page.
    PageSelection(BNO055& imu, int page) : imu_(imu), page_(page) {
        if (page_ != 0 && !device::writeRegister(imu_, device::PAGE_ID, static_cast<std::uint8_t>(page_))) {
            throw Failure(format("cannot select page %d (PAGE_ID)", page_));
        }
    }
    // The result of the write is dropped: a destructor runs during unwinding too, and an exception
    // thrown from it would end the program.
    ~PageSelection() {
        if (page_ != 0) device::writeRegister(imu_, device::PAGE_ID, 0);
    }
    // A copy would write page 0 when it is destroyed, while the first selection is still in use.
    PageSelection(const PageSelection&) = delete;
    PageSelection& operator=(const PageSelection&) = delete;

private:
    // Held by reference, so the session that owns the driver must outlive the selection. In
    // runRegs the session is declared first and so is destroyed last.
    BNO055& imu_;
    int page_;
};

// Reads from whichever page is selected at that moment, so the caller holds a PageSelection around
// the call.
std::uint8_t readRegister(Session& s, unsigned reg) {
    std::uint8_t value = 0;
    if (!device::readRegister(*s.imu, static_cast<std::uint8_t>(reg), value)) {
        throw Failure(format("cannot read register 0x%02X: ", reg) + s.reporter->lastError());
    }
    return value;
}

// INT_STA clears itself when read: a dump leaves it alone.
bool clearsOnRead(int page, unsigned reg) { return page == 0 && reg == device::INT_STA; }

// Selects the page for the length of one call, so each page dumped ends with the chip back on page
// 0. A failed burst throws and the selection is undone on the way out.
std::string dumpPage(Session& s, int page) {
    PageSelection selected(*s.imu, page);
    std::string out = format("page %d\n     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n", page);
    for (unsigned row = 0; row < REGISTERS; row += 16) {
        // The read flags, not the byte values, decide what is printed: a register left out shows
        // as "--" and cannot be taken for one that holds 00.
        std::uint8_t bytes[16] = {};
        bool read[16] = {};
        // Each row in one burst, or two around a register the dump must not read.
        unsigned start = row;
        // The loop runs one past the row so that the end of the row closes the last burst just as
        // a skipped register does. On page 0, row 0x30, the stop at 0x37 reads 7 bytes from 0x30,
        // start moves to 0x38, and the stop at 0x40 reads the other 8.
        for (unsigned reg = row; reg <= row + 16; ++reg) {
            if (reg < row + 16 && !clearsOnRead(page, reg)) continue;
            // Nothing is pending when a skipped register opens the row or follows another one;
            // this avoids a burst of length 0.
            if (reg > start) {
                const auto count = static_cast<std::uint8_t>(reg - start);
                if (!device::readRegisters(*s.imu, static_cast<std::uint8_t>(start), bytes + (start - row), count)) {
                    throw Failure(format("cannot read registers 0x%02X..0x%02X of page %d: ", start,
                                         reg - 1, page) +
                                  s.reporter->lastError());
                }
                for (unsigned r = start; r < reg; ++r) read[r - row] = true;
            }
            start = reg + 1;
        }
        out += format("%02x:", row);
        for (unsigned i = 0; i < 16; ++i) out += read[i] ? format(" %02x", bytes[i]) : std::string(" --");
        out += "\n";
    }
    return out;
}

// The question goes to stderr, so standard output carries nothing but the result. End of input
// counts as no, so a script without a terminal or -y writes nothing.
bool confirmed(const std::string& question) {
    std::fprintf(stderr, "%s\nContinue? [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::fputc('\n', stderr);
        return false;
    }
    // The first letter decides: "yes" and "Y" agree, while an empty line or a leading space
    // declines.
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace

// All arguments are checked before the bus is opened, so a usage mistake never touches the chip.
// Dump, get and set then share one session, and each access to a register is made under a
// PageSelection.
int runRegs(const Options& o, Reporter& reporter) {
    const std::vector<std::string>& args = o.regs_args;
    const std::string action = args.empty() ? "dump" : args[0];
    if (action != "dump" && action != "get" && action != "set") {
        throw UsageError("regs takes dump, get REG or set REG VALUE, not '" + shown(action) + "'", "regs");
    }
    // The count includes the action word itself: "get 0x37" is 2 and "set 0x3D 0x0C" is 3.
    const std::size_t wanted = action == "dump" ? 1 : action == "get" ? 2 : 3;
    // Dump has no lower limit because it is also the default when no argument is given, and args
    // is empty then.
    if (args.size() > wanted || (action != "dump" && args.size() < wanted)) {
        throw UsageError(action == "dump" ? "regs dump takes no register"
                         : action == "get" ? "regs get takes one register: regs get REG"
                                           : "regs set takes a register and a value: regs set REG VALUE",
                         "regs");
    }
    const long reg = action == "dump" ? 0 : parseByte(args[1], 0x7F, "a register 0x00..0x7F");
    const long value = action == "set" ? parseByte(args[2], 0xFF, "a value 0x00..0xFF") : 0;
    if (action == "dump" && o.page_given) throw UsageError("regs dump shows both pages: --page is for get and set", "regs");
    // Such a write would switch pages behind PageSelection's back. With page 0 selected its
    // destructor writes nothing, so the chip would stay on page 1.
    if (action == "set" && reg == device::PAGE_ID) {
        throw UsageError("regs set does not write PAGE_ID (0x07): give --page 1 instead", "regs");
    }

    // Look returns straight after attaching, before any change of mode, calibration, axis or
    // sensor setting.
    auto s = openSession(o, reporter, Bringup::Look);
    checkInterrupted();
    if (action == "dump") {
        // The whole dump is gathered before it is emitted, so a failure on the second page leaves
        // no half dump in the output.
        std::string out = "  " + s->description + "\n";
        for (int page = 0; page < PAGES; ++page) {
            checkInterrupted();
            out += dumpPage(*s, page);
        }
        out += "-- INT_STA (page 0, 0x37) is not read: reading clears it (velorin regs get 0x37 reads it)\n";
        emitChecked(out);
        return 0;
    }
    if (action == "get") {
        PageSelection selected(*s->imu, o.page);
        emitChecked(format("0x%02x\n", readRegister(*s, static_cast<unsigned>(reg))));
        return 0;
    }
    // The question comes before the page is selected, so the chip does not sit on page 1 while the
    // user thinks. With -y it is skipped entirely.
    if (!o.yes && !confirmed(format("WARNING! This writes 0x%02X to register 0x%02X of page %d of the BNO055 on %s.\n"
                                    "A wrong value can upset the chip until it is reset or powered off.",
                                    static_cast<unsigned>(value), static_cast<unsigned>(reg), o.page,
                                    s->description.c_str()))) {
        throw Failure("not written (answer y, or give -y to write without asking)");
    }
    // One selection spans the write and the read back, so both reach the same page.
    PageSelection selected(*s->imu, o.page);
    if (!device::writeRegister(*s->imu, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value))) {
        throw Failure(format("cannot write register 0x%02X: ", static_cast<unsigned>(reg)) + reporter.lastError());
    }
    // The value read is printed but not compared with the one written, and the exit code is 0
    // either way: a register may hold bits that a write does not change.
    const std::uint8_t back = readRegister(*s, static_cast<unsigned>(reg));
    emitChecked(format("0x%02x (read back)\n", back));
    return 0;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    return format("Usage: velorin regs [BUS] [dump]\n"
                  "       velorin regs [BUS] get REG [--page 0|1]\n"
                  "       velorin regs [BUS] set REG VALUE [--page 0|1] [-y]\n\n"
                  "The chip's registers, for debugging, as i2cdump, i2cget and i2cset show\n"
                  "them: dump prints both pages (0x00..0x7f) in hex; get prints one register;\n"
                  "set writes one and reads it back, after asking (a wrong value can upset\n"
                  "the chip until it is reset or powered off). The chip is attached as it is:\n"
                  "nothing else is written but the page selection, which ends on page 0.\n"
                  "The dump leaves INT_STA (page 0, 0x37) alone: reading it clears it.\n"
                  "REG and VALUE are decimal or 0x hex.\n\n"
                  "  --page N          the register page of get and set (default 0)\n"
                  "  -y, --yes         set without asking\n\n%s",
                  busHelp().c_str());
}

// A session opened with Look never applies a mode or an axis, so these options are refused instead
// of being silently ignored.
void check(const Options& o) {
    if (o.mode_given || o.axis) {
        throw UsageError("regs changes nothing on the chip but the register it sets: no --mode or --axis");
    }
}

OptionList options() {
    static const std::vector<OptionDef> own = {
        {.name = "--page", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             o.page = static_cast<int>(parseInteger("--page", v, 0, 1, "a register page, 0 or 1"));
             // Kept apart from the page number because an explicit --page 0 equals the default,
             // and dump has to refuse that too.
             o.page_given = true;
         }},
        {.name = "--yes", .alias = "-y",
         .apply = [](Options& o, const std::string&) { o.yes = true; }},
    };
    return deviceOptions() + optionsOf(own);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files.
extern const Command REGS_COMMAND{
    .name = "regs",
    .summary = "dump, read or write the chip's registers (debugging)",
    .run = runRegs,
    .help = help,
    .options = options,
    .late_check = check};

}  // namespace velorin_tool
