#include "internal/vhg_wsjtx/vhg_wsjtx.h"

namespace tarnwick {
bool IsWsjtxMessage(std::string_view) { return false; }
WsjtxMessage ReadWsjtxMessage(std::string_view, std::string*, std::string* err) {
  *err = "todo";
  return WsjtxMessage::kMalformed;
}
}  // namespace tarnwick
