#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/Text.h"
#include "tools/fieldbusctl/Model.h"

namespace fieldbus {

namespace fieldbusctl {

// `text` safe to show on a terminal: control characters and bytes that are
// not well-formed UTF-8 become '?'. Owner names and fault texts come from
// other clients and the network; they must not move the cursor or change
// colours.
inline std::string printable(std::string_view text) { return text::printable(text, text::kTerminalStyle); }

// The shortest decimal text that reads back as `value` ("0.1", "1e+300",
// "NaN", "Infinity", "-Infinity").
std::string shortestDouble(double value);

// "1h 02m 03s", "2d 03h 04m", "45s".
std::string formatDuration(int64_t seconds);

// The link in words, as the daemon's "linkState" and the page say it: "down",
// "connected, waiting for ranges", "connected, configuration refused",
// "connected, starting", "up" (packages are exchanged) or "paused".
std::string linkWords(const BridgeStatus& status);

// `fieldbusctl status`: a few lines, each ended by a newline.
std::string statusText(const BridgeStatus& status);
// `fieldbusctl status --json`: one JSON object with every member of the
// method's answer `answer` (read by toBridgeStatus before), nested structs
// and arrays included, in name order; "ranges" null until set, and
// "modbusWritesRefused" beside "writesRefused" when the Modbus server is on.
// Ended by a newline.
std::string statusJson(const xmlrpc_c::value& answer);

// `fieldbusctl owners`: one line per held register, or a line saying none.
std::string holdersText(const std::vector<Holder>& holders);
// `fieldbusctl owners --json`: an array of {"type","kind","index","owner"}.
std::string holdersJson(const std::vector<Holder>& holders);

}  // namespace fieldbusctl

}  // namespace fieldbus
