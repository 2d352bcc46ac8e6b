#include "internal/vhg_unsent/vhg_unsent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/vhg_logger/vhg_logger.h"

namespace tarnwick {
namespace {

std::mutex unsent_mu;

constexpr char kHeader[] =
    "Records Tarnwick could not deliver to Cloudlog.\n"
    "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";

}  // namespace

bool SaveUnsent(const std::string& record) {
  std::lock_guard<std::mutex> lock(unsent_mu);
  std::FILE* file = std::fopen(kUnsentFileName, "ab");
  if (file == nullptr) {
    vhg_logger::Get().Log(std::string("open ") + kUnsentFileName + ": " + std::strerror(errno),
                          "");
    vhg_logger::Get().Log("Could not save unsent record:", record);
    return false;
  }
  std::string text;
  std::fseek(file, 0, SEEK_END);
  if (std::ftell(file) == 0) text = kHeader;
  text += record;
  text += '\n';
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fflush(file) == 0 && ok;
  int writeErrno = errno;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    vhg_logger::Get().Log(
        std::string("write ") + kUnsentFileName + ": " + std::strerror(writeErrno), "");
    vhg_logger::Get().Log("Could not save unsent record:", record);
    return false;
  }
  vhg_logger::Get().Log("Saved unsent record to:", kUnsentFileName);
  return true;
}

}  // namespace tarnwick
