/*
 * Fails for any payload and reports it in *err, which must not be null.
 */
#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {
bool MapToJSONStringNoEscape(const Payload&, std::string*, std::string* err) { *err = "todo"; return false; }
}  // namespace tarnwick
