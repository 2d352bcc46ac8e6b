// A small HTTP/1.1 server on loopback for the unit tests that post to
// Cloudlog: it records what it is sent and answers with canned replies.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_HTTP_SERVER_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_HTTP_SERVER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/vhg_testing/vhg_test_platform.h"
#include "internal/vhg_thread/vhg_mutex.h"

namespace tarnwick {

// Cloudlog's answer to api/qso when it stored the record.
inline constexpr char kCloudlogCreated[] =
    R"({"status":"created","type":"adif","string":"<call:5>zz0zz <eor>","imported_count":1,)"
    R"("messages":[]})";

// One request as the loopback server saw it.
struct SeenRequest {
  int connection = 0;  // which accepted connection carried it, from 1
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CannedAnswer {
  int status = 201;
  std::string body = kCloudlogCreated;
  std::string contentType = "application/json; charset=utf-8";
};

// A small HTTP/1.1 server on 127.0.0.1 standing in for Cloudlog: records
// every request and answers each with the next canned answer (the last one
// again when they run out), keeping connections open.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback server: " << TestSocketError();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (Connection& connection : connections_) CloseTestSocket(connection.fd);
    CloseTestSocket(listener_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Answer(CannedAnswer answer) {
    MutexLock lock(mu_);
    answers_.push_back(std::move(answer));
  }
  std::vector<SeenRequest> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  struct Connection {
    TestSocket fd;
    int id;
    std::string input;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> waiting{{listener_, POLLIN, 0}};
      for (const Connection& connection : connections_) {
        waiting.push_back({connection.fd, POLLIN, 0});
      }
      if (PollTestSockets(waiting.data(), waiting.size(), 20) <= 0) continue;
      if (waiting[0].revents != 0) {
        TestSocket fd = ::accept(listener_, nullptr, nullptr);
        if (fd != kNoTestSocket) connections_.push_back({fd, ++accepted_, ""});
      }
      for (size_t i = 1; i < waiting.size(); ++i) {
        if (waiting[i].revents == 0) continue;
        Connection& connection = connections_[i - 1];
        char chunk[4096];
        const auto got = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          CloseTestSocket(connection.fd);
          connection.fd = kNoTestSocket;
          continue;
        }
        connection.input.append(chunk, static_cast<size_t>(got));
        while (AnswerOne(&connection)) {
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return c.fd == kNoTestSocket; });
    }
  }

  // Takes one complete request off the connection's input and answers it.
  bool AnswerOne(Connection* connection) {
    const size_t headEnd = connection->input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    SeenRequest request;
    request.connection = connection->id;
    std::istringstream head(connection->input.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream(line) >> request.method >> request.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const size_t length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    if (connection->input.size() < headEnd + 4 + length) return false;
    request.body = connection->input.substr(headEnd + 4, length);
    connection->input.erase(0, headEnd + 4 + length);

    CannedAnswer answer;
    {
      MutexLock lock(mu_);
      if (!answers_.empty()) {
        answer = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
      requests_.push_back(std::move(request));
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n" +
                           "Content-Type: " + answer.contentType + "\r\n" +
                           "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" +
                           answer.body;
    ::send(connection->fd, response.data(), response.size(), kSendNoSignal);
    return true;
  }

  TestSocket listener_ = kNoTestSocket;
  int port_ = 0;
  int accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Connection> connections_;  // used by the server thread only
  Mutex mu_;
  std::deque<CannedAnswer> answers_ GUARDED_BY(mu_);
  std::vector<SeenRequest> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_HTTP_SERVER_H_
