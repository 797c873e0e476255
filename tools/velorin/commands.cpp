// The table of commands: one row each, in the order velorin --help lists them.

#include "command.hpp"

namespace velorin_tool {

// The table holds only the addresses of these constants, which stay valid for the whole run, so it
// does not matter whether they are initialised before the table is built.
extern const Command INFO_COMMAND;
extern const Command READ_COMMAND;
extern const Command CALIBRATE_COMMAND;
extern const Command OFFSETS_COMMAND;
extern const Command SELFTEST_COMMAND;
extern const Command VIEW_COMMAND;
extern const Command SIM_COMMAND;
extern const Command DEMO_COMMAND;
extern const Command REGS_COMMAND;
extern const Command DETECT_COMMAND;

const std::vector<const Command*>& commandTable() {
    static const std::vector<const Command*> table = {
        &INFO_COMMAND, &READ_COMMAND, &CALIBRATE_COMMAND, &OFFSETS_COMMAND, &SELFTEST_COMMAND,
        &VIEW_COMMAND, &SIM_COMMAND,  &DEMO_COMMAND,      &REGS_COMMAND,    &DETECT_COMMAND,
    };
    return table;
}

const Command* findCommand(std::string_view name) {
    for (const Command* c : commandTable()) {
        // Compares the text, not the pointers, and all of it: "rea" does not find read.
        if (name == c->name) return c;
    }
    return nullptr;
}

}  // namespace velorin_tool
