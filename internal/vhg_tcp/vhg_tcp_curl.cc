#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {
struct HttpClient::Impl {};
HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
HttpClient::Result HttpClient::Post(const std::string&, const std::string&, long*, std::string*,
                                    std::string* err) {
  *err = "todo";
  return Result::kTransportError;
}
}  // namespace tarnwick
