#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {
std::string ApiUrl(const std::string& cloudlogUrl) { return cloudlogUrl + "index.php/api/qso"; }
Verdict ClassifyAnswer(long, const std::string&) { return Verdict{}; }
SendResult SendADI2Cloudlog(HttpClient&, const std::string&, const Payload&) { return SendResult::kFailed; }
}  // namespace tarnwick
