#include "internal/vhg_config_manager/vhg_crypt.h"

namespace tarnwick {
bool encrypt(const std::string&, const std::string&, std::string*, std::string* err) { *err = "todo"; return false; }
bool decrypt(const std::string&, const std::string&, std::string*, std::string* err) { *err = "todo"; return false; }
}  // namespace tarnwick
