// Outgoing requests against the recording server on 127.0.0.1: what
// arrives, what comes back, and how each failure ends, within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fault_points.h"
#include "platform/http_client.h"
#include "support/http_support.h"

namespace vorn {
namespace {

using platform::http_send;
using platform::HttpRequest;
using platform::HttpResponse;
using testing_support::HttpRecorder;
using Clock = std::chrono::steady_clock;

// Starts the recorder, or skips the test when there is no python3.
#define START_RECORDER(name, answers)                                              \
  auto name##_started = HttpRecorder::start(answers);                              \
  if (!name##_started.ok() && name##_started.error() == HttpRecorder::kNoPython) { \
    GTEST_SKIP() << "python3 is needed for the recording server";                  \
  }                                                                                \
  ASSERT_TRUE(name##_started.ok()) << name##_started.error();                      \
  const std::unique_ptr<HttpRecorder> name = std::move(name##_started).value()

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

HttpRequest post(const std::string& url, std::string body, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  HttpRequest r;
  r.url = url;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  r.time_limit = limit;
  return r;
}

TEST(HttpClient, APostArrivesWithItsBodyAndHeadersByteForByte) {
  START_RECORDER(recorder, "200");
  HttpRequest request;
  request.url = recorder->url("/hook/abc?token=t1&x=%20y");
  // Every byte value, a UTF-8 text and a NUL: nothing may be re-encoded or cut.
  std::string body = "{\"text\": \"Rig \xC3\xA9t\xC3\xA9 \xE2\x9C\x93\"}";
  body.push_back('\0');
  for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  request.body = body;
  request.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"Title", "Qubo-VORN rig-\xC3\xA9\xE2\x82\xAC"},
                     {"Priority", "5"},
                     {"Authorization", "Bearer s3cr3t"}};
  request.time_limit = std::chrono::seconds(5);
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.retry_after);

  ASSERT_TRUE(recorder->wait_for_requests(1));
  const auto got = recorder->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/hook/abc?token=t1&x=%20y");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got[0].header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got[0].header("Title"), "Qubo-VORN rig-\xC3\xA9\xE2\x82\xAC");  // UTF-8 on the wire
  EXPECT_EQ(got[0].header("Priority"), "5");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cr3t");
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(recorder->port()));
  EXPECT_FALSE(got[0].header("Expect"));  // no waiting for "100 Continue"
}

TEST(HttpClient, ABodyWithoutContentTypeGoesWithoutOne) {
  START_RECORDER(recorder, "200");
  HttpRequest request;
  request.url = recorder->url("/plain");
  request.body = "a=b";
  request.time_limit = std::chrono::seconds(5);
  EXPECT_EQ(http_send(request).status, 200);
  ASSERT_TRUE(recorder->wait_for_requests(1));
  EXPECT_EQ(recorder->requests()[0].body, "a=b");
  EXPECT_FALSE(recorder->requests()[0].header("Content-Type"));
}

TEST(HttpClient, EachStatusAndTheRetryAfterValueComeBack) {
  START_RECORDER(recorder, "200,404,500,429:17,201,429:Wed%2C 21 Oct 2026 07:28:00 GMT,503:120,slowbody");
  struct Expected {
    int status;
    std::optional<std::string> retry_after;
  };
  const std::vector<Expected> expected = {
      {200, {}}, {404, {}}, {500, {}}, {429, "17"}, {201, {}}, {429, "Wed, 21 Oct 2026 07:28:00 GMT"}, {503, "120"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const HttpResponse response = http_send(post(recorder->url("/s"), "{}", std::chrono::seconds(5)));
    EXPECT_EQ(response.error, "") << "request " << i;
    EXPECT_EQ(response.status, expected[i].status) << "request " << i;
    EXPECT_EQ(response.retry_after, expected[i].retry_after) << "request " << i;
  }
  // The answer is its head: a body that is short of its length and then
  // stalls neither fails a delivered request nor holds it to its time limit.
  const auto start = Clock::now();
  const HttpResponse stalled_body = http_send(post(recorder->url("/s"), "{}", std::chrono::seconds(5)));
  EXPECT_EQ(stalled_body.error, "");
  EXPECT_EQ(stalled_body.status, 200);
  EXPECT_LT(seconds_since(start), 2.5);
  EXPECT_EQ(recorder->requests().size(), expected.size() + 1);
}

TEST(HttpClient, AGetPingReachesTheServer) {
  START_RECORDER(recorder, "200");
  HttpRequest ping;
  ping.method = "GET";
  ping.url = recorder->url("/ping/0c4e-77?rid=1");
  ping.time_limit = std::chrono::seconds(5);
  const HttpResponse response = http_send(ping);
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(recorder->wait_for_requests(1));
  const auto got = recorder->requests();
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/ping/0c4e-77?rid=1");
  EXPECT_EQ(got[0].body, "");
}

// A server that accepts the request and never answers.
TEST(HttpClient, ASilentServerEndsTheRequestAtItsTimeLimit) {
  START_RECORDER(recorder, "hang");
  const auto start = Clock::now();
  const HttpResponse response = http_send(post(recorder->url("/slow"), "{\"a\":1}", std::chrono::seconds(2)));
  const double took = seconds_since(start);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, "timed out after 2 s");
  EXPECT_GE(took, 1.9);
  EXPECT_LE(took, 3.0);
  ASSERT_TRUE(recorder->wait_for_requests(1));  // it did reach the server
  EXPECT_EQ(recorder->requests()[0].body, "{\"a\":1}");

  // A fraction of a second is named as such.
  const auto short_start = Clock::now();
  const HttpResponse short_one = http_send(post(recorder->url("/slow"), "{}", std::chrono::milliseconds(1500)));
  EXPECT_EQ(short_one.error, "timed out after 1.5 s");
  EXPECT_LE(seconds_since(short_start), 2.5);
}

TEST(HttpClient, TheDefaultTimeLimitIsTenSeconds) {
  START_RECORDER(recorder, "hang");
  HttpRequest request;
  request.url = recorder->url("/slow");
  request.body = "{}";
  const auto start = Clock::now();
  const HttpResponse response = http_send(request);
  const double took = seconds_since(start);
  EXPECT_EQ(response.error, "timed out after 10 s");
  EXPECT_GE(took, 9.8);
  EXPECT_LE(took, 11.0);
}

TEST(HttpClient, AFailureNamesTheReasonButNeverTheUrl) {
  std::uint16_t closed_port = 0;
  {
    START_RECORDER(recorder, "200");
    closed_port = recorder->port();
  }  // ended: nothing listens there now
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/hooks/T0KEN-SECRET?key=K3Y";
  const auto start = Clock::now();
  const HttpResponse refused = http_send(post(url, "{}", std::chrono::seconds(2)));
  EXPECT_LE(seconds_since(start), 3.0);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error.rfind("could not connect: ", 0), 0u) << refused.error;
  for (const std::string& part : {std::string("T0KEN"), std::string("K3Y"), std::string("hooks"), std::string("http"),
                                  ":" + std::to_string(closed_port), std::string("127.0.0.1")}) {
    EXPECT_EQ(refused.error.find(part), std::string::npos) << part << " in " << refused.error;
  }

  for (const std::string& bad :
       {std::string("ftp://127.0.0.1/T0KEN"), std::string("T0KEN"), std::string("http:///T0KEN")}) {
    const HttpResponse response = http_send(post(bad, "{}"));
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, "not a valid http or https URL") << "for " << bad;
  }
}

TEST(HttpClient, SeveralThreadsSendAtOnce) {
  START_RECORDER(recorder, "200");
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const HttpResponse r =
            http_send(post(recorder->url("/t" + std::to_string(t)), std::to_string(i), std::chrono::seconds(10)));
        if (r.status == 200 && r.error.empty()) ++delivered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 12);
  EXPECT_TRUE(recorder->wait_for_requests(12));
}

TEST(HttpClient, TheFaultPointFailsTheRequestWithoutSendingIt) {
  START_RECORDER(recorder, "200");
  platform::arm_fault("http_send");
  const HttpResponse failed = http_send(post(recorder->url("/f"), "{}"));
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.error, "injected failure at http_send");
  const HttpResponse next = http_send(post(recorder->url("/f"), "{}"));  // armed once
  platform::disarm_faults();
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(recorder->wait_for_requests(1));
  EXPECT_EQ(recorder->requests().size(), 1u);
}

TEST(HttpClient, AUserAndPasswordInTheUrlAreSentAsBasicAuthorization) {
  START_RECORDER(recorder, "200");
  const std::string url = "http://rig%20one:p%40ss@127.0.0.1:" + std::to_string(recorder->port()) + "/topic";
  EXPECT_EQ(http_send(post(url, "hi", std::chrono::seconds(5))).status, 200);
  ASSERT_TRUE(recorder->wait_for_requests(1));
  EXPECT_EQ(recorder->requests()[0].header("Authorization"), "Basic cmlnIG9uZTpwQHNz");  // "rig one:p@ss"
  EXPECT_EQ(recorder->requests()[0].path, "/topic");
}

TEST(HttpUrl, TheRequestsPartsAreTakenFromTheUrl) {
  const auto plain = platform::split_http_url("HTTPS://Hooks.Example.com/services/T0/B1?x=1#frag");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->https);
  EXPECT_EQ(plain->host, "Hooks.Example.com");
  EXPECT_EQ(plain->port, 443);
  EXPECT_EQ(plain->target, "/services/T0/B1?x=1");
  EXPECT_FALSE(plain->ipv6_literal);
  EXPECT_EQ(plain->port_text, std::nullopt);

  const auto v6 = platform::split_http_url("http://u:p%3Aw@[::1]:8080?q");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->https);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->ipv6_literal);
  EXPECT_EQ(v6->port, 8080);
  EXPECT_EQ(v6->port_text, "8080");
  EXPECT_EQ(v6->target, "/?q");
  EXPECT_EQ(v6->user, "u");
  EXPECT_EQ(v6->password, "p:w");

  EXPECT_EQ(platform::split_http_url("http://h")->target, "/");
  EXPECT_EQ(platform::split_http_url("http://h:65535/")->port, 65535);
  // The port as written, for a reader that asks more of it than a request does.
  EXPECT_EQ(platform::split_http_url("http://h:/")->port, 80);
  EXPECT_EQ(platform::split_http_url("http://h:/")->port_text, "");
  EXPECT_EQ(platform::split_http_url("https://[::1]:/")->port_text, "");
  EXPECT_EQ(platform::split_http_url("https://[::1]:0443/")->port, 443);
  EXPECT_EQ(platform::split_http_url("https://[::1]:0443/")->port_text, "0443");
  for (const char* bad : {"ftp://h/", "http:/h", "http://", "http:///x", "http://:80/", "http://h:0/",
                          "http://h:65536/", "http://h:8x/", "http://[::1/", "http://[::1]x/", "h/x", "",
                          "http://a host/", "http://h\nX-Injected: 1/", "http://[not-v6]/", "http://h\t/"}) {
    EXPECT_FALSE(platform::split_http_url(bad)) << bad;
  }
}

TEST(HttpUrl, AShownUrlKeepsOnlyTheSchemeAndHost) {
  EXPECT_EQ(platform::redacted_url("https://hooks.slack.com/services/T000/B000/XXXX"),
            "https://hooks.slack.com/\xE2\x80\xA6");
  EXPECT_EQ(platform::redacted_url("http://user:secret@[::1]:9/x?token=1"), "http://[::1]/\xE2\x80\xA6");
  EXPECT_EQ(platform::redacted_url("ntfy.sh/topic"), "(not an http URL)");
}

TEST(HttpClient, SecondsAreNamedShortly) {
  EXPECT_EQ(platform::seconds_text(std::chrono::seconds(10)), "10 s");
  EXPECT_EQ(platform::seconds_text(std::chrono::milliseconds(2500)), "2.5 s");
  EXPECT_EQ(platform::seconds_text(std::chrono::milliseconds(50)), "0.05 s");
  EXPECT_EQ(platform::seconds_text(std::chrono::milliseconds(300000)), "300 s");
}

}  // namespace
}  // namespace vorn
