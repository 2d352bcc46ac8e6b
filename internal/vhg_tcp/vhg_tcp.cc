// The part of HttpClient that every platform shares.
#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {

HttpClient::Result HttpClient::Post(const std::string& url, const std::string& body, long* status,
                                    std::string* answerBody, std::string* err) {
  answerBody->clear();
  *status = 0;
  return Transfer(url, &body, status, answerBody, err);
}

HttpClient::Result HttpClient::Get(const std::string& url, long* status, std::string* answerBody,
                                   std::string* err) {
  answerBody->clear();
  *status = 0;
  return Transfer(url, nullptr, status, answerBody, err);
}

}  // namespace tarnwick
