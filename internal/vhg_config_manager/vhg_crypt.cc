#include "internal/vhg_config_manager/vhg_crypt.h"

namespace tarnwick {
std::string CipherKeySetting() { return kDefaultCipherKey; }
std::string HexEncode(std::string_view) { return ""; }
std::string HexDecode(std::string_view) { return ""; }
}  // namespace tarnwick
