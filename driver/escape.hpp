// Text from outside the library (paths, names) made safe to print on one line.
// Never installed.
#pragma once

#include <string>
#include <string_view>

namespace velorin {

/// Copies text with every control character escaped, so that it cannot end a
/// line, start a forged one or drive a terminal: \n, \r and \t as themselves,
/// other C0 controls, DEL and the C1 controls (U+0080..U+009F) as \xHH for
/// each byte, and every byte that is not part of valid UTF-8 as \xHH.
/// Printable ASCII and valid UTF-8 pass unchanged. Backslashes are kept as
/// they are, so escaping escaped text changes nothing.
std::string escapeControls(std::string_view text);

}  // namespace velorin
