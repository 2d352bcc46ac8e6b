#include "internal/vhg_config_manager/vhg_config_manager.h"

namespace tarnwick {
bool GetConfig(vhg_config_manager* cd) { *cd = vhg_config_manager(); return false; }
bool SaveConfig(const vhg_config_manager&) { return false; }
int64_t ParsePort(std::string_view) { return 0; }
}  // namespace tarnwick
