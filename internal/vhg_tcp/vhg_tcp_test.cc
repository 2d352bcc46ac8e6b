/*
 * Exercises HttpClient through its public methods against sockets on the loopback interface. One
 * test posts twice and compares what the server saw with what was sent, one runs through URLs that
 * fail before an answer, and one abandons a request that is waiting for its server. Each test has
 * its own client but uses it for several requests, so state left over from one request would show
 * in the next.
 */
#include "internal/vhg_tcp/vhg_tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/vhg_json/vhg_json.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_answer.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_testing/vhg_cloudlog_answers.h"
#include "internal/vhg_testing/vhg_http_server.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_testing/vhg_test_platform.h"

namespace tarnwick {
namespace {

TEST(HttpClientTest, PostsJsonWithItsLengthAndKeepsTheConnection) {
  LoopbackServer server;
  server.Answer({201, kCreated});
  server.Answer({401, R"({"status":"failed","reason":"missing api key"})"});
  HttpClient client;
  // The second body is 100,000 bytes, so the declared length and the received body are checked on
  // more than a short record.
  const std::string bodies[] = {R"({"key":"k","string":"<call:5>ZZ0ZZ <eor>"})",
                                std::string(100000, 'x')};
  long statuses[2] = {};
  std::string answers[2];
  for (int i = 0; i < 2; ++i) {
    std::string err;
    // A 401 counts as kAnswered too: the result says only that an answer came, and the status is
    // left to the caller.
    ASSERT_EQ(
        client.Post(server.Url("/index.php/api/qso"), bodies[i], &statuses[i], &answers[i], &err),
        HttpClient::Result::kAnswered)
        << err;
  }
  EXPECT_EQ(statuses[0], 201);
  EXPECT_EQ(answers[0], kCreated);
  EXPECT_EQ(statuses[1], 401);
  EXPECT_EQ(answers[1], R"({"status":"failed","reason":"missing api key"})");

  std::vector<SeenRequest> requests = server.Requests();
  // Stops the test here on a wrong count, since the loop below indexes both requests.
  ASSERT_EQ(requests.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/index.php/api/qso");
    EXPECT_EQ(requests[i].headers["content-type"], "application/json");
    EXPECT_EQ(requests[i].headers["accept-language"], "en");
    EXPECT_EQ(requests[i].headers["content-length"], std::to_string(bodies[i].size()));
    EXPECT_EQ(requests[i].headers.count("transfer-encoding"), 0u);
    // libcurl can add "Expect: 100-continue" to a large POST by itself; the client's empty
    // "Expect:" header suppresses it.
    EXPECT_EQ(requests[i].headers.count("expect"), 0u);
    EXPECT_EQ(requests[i].body, bodies[i]);
  }
  // Equal values mean the second POST reused the first one's connection, even though the first
  // ended in a complete answer.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST(HttpClientTest, FailuresBeforeAnAnswer) {
  struct Case {
    std::string url;
    HttpClient::Result result;
    std::string reason;
  };
  // Nothing should be listening on this port, so a well-formed URL gets as far as the connection
  // and fails there.
  const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedPort(SOCK_STREAM));
  const Case cases[] = {
      {closed + "/index.php/api/qso", HttpClient::Result::kTransportError, "onnect"},
      {" " + closed + "/index.php/api/qso", HttpClient::Result::kBadRequest, "parse"},
      {closed + "/index.php/api/qso\n", HttpClient::Result::kBadRequest, "api/qso\\x0a\": "},
      {"http://", HttpClient::Result::kBadRequest, "parse"},
      {"127.0.0.1/index.php/api/qso", HttpClient::Result::kBadRequest,
       "the Cloudlog URL must start with https:// or http://"},
      {"localhost:8086/", HttpClient::Result::kBadRequest,
       "the Cloudlog URL must start with https:// or http://"},
      {"ftp://127.0.0.1/index.php/api/qso", HttpClient::Result::kTransportError,
       "unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/", HttpClient::Result::kTransportError,
       "unsupported protocol scheme \"gopher\""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    long status = -1;
    // Starts non-empty to prove that Request clears it even when the URL is rejected before any
    // transfer.
    std::string answer = "stale";
    std::string err;
    EXPECT_EQ(client.Post(c.url, "{}", &status, &answer, &err), c.result);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(answer, "");
  }
}

TEST(HttpClientTest, AbandonEndsTheRequestInProgressAndLaterOnes) {
  // A server that takes the request and never answers.
  TestSocket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system choose a free one; getsockname reads it back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                          "/index.php/api/station_info/k";

  HttpClient client;
  // Starts as a value the test does not expect, so a request that never stored its result would
  // fail the check.
  HttpClient::Result result = HttpClient::Result::kAnswered;
  std::string err;
  std::thread request([&] {
    long status = 0;
    std::string answer;
    result = client.Get(url, &status, &answer, &err);
  });
  // accept and recv block until the request's first byte arrives, so Abandon meets a transfer in
  // progress and not one yet to start.
  TestSocket accepted = ::accept(listener, nullptr, nullptr);
  char first = 0;
  EXPECT_EQ(::recv(accepted, &first, 1, 0), 1);  // the request is under way
  client.Abandon();
  // The join must come before result and err are read, as the other thread writes both.
  request.join();
  EXPECT_EQ(result, HttpClient::Result::kAbandoned);
  EXPECT_FALSE(err.empty());

  long status = 0;
  std::string answer;
  // Being abandoned is permanent: the flag is not reset, so this POST ends before anything is
  // sent.
  EXPECT_EQ(client.Post(url, "{}", &status, &answer, &err), HttpClient::Result::kAbandoned);
  EXPECT_EQ(err, "the request was abandoned");
  // Both sockets stay open until now, so a closed connection cannot be what ended the first
  // request.
  CloseTestSocket(accepted);
  CloseTestSocket(listener);
}

}  // namespace
}  // namespace tarnwick
