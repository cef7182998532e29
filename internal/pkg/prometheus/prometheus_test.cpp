/*
 * Checks the collectors and the page that serves them. The collector tests each initialize their
 * own Metrics, observe values and look up exact sample lines in the Scrape text. The server tests
 * run a MetricsServer on a free loopback port, with its io_context on a second thread, and talk to
 * it over blocking sockets. Because samples are matched as raw text, the label helper has to
 * reproduce the page's label order exactly.
 */
#include "internal/pkg/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>
#include <thread>

#include "internal/pkg/prometheus/metrics_server.h"

namespace pm = brisend::prometheus;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The value of one sample line "name{labels} value", or -1 when absent.
double Sample(const std::string& text, const std::string& nameAndLabels) {
  // The trailing space ends the key, so a name that is only the beginning of a longer one does not
  // match.
  const std::string key = nameAndLabels + " ";
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    // A hit counts only at the start of a line. This passes over "# HELP" and "# TYPE" lines,
    // which hold the same name further in.
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + key.size()));
    at += key.size();
  }
  return -1;
}

// Mode and server are fixed texts, so this fits only a Metrics initialized with "svr-01_a" and
// "prod". The le label comes last, after the series' own labels.
std::string Labels(const pm::Metrics& m, const std::string& method, const char* error,
                   const std::string& le = "") {
  std::string s = "{error=\"" + std::string(error) + "\",host=\"" + m.Host() + "\",method=\"" +
                  method + "\",mode=\"prod\",server=\"svr01a\"";
  if (!le.empty()) s += ",le=\"" + le + "\"";
  return s + "}";
}

TEST(Metrics, NamesAndReduction) {
  EXPECT_EQ(pm::ReduceSubsystem("svr-01_a"), "svr01a");
  // The bytes of the accented letter are outside ASCII and vanish, while the 9 after it is kept.
  EXPECT_EQ(pm::ReduceSubsystem("a.b-c_d é9"), "abcd9");
  EXPECT_EQ(pm::FullName("login", "svr01a", "request_duration"), "login_svr01a_request_duration");
  EXPECT_EQ(pm::FullName("", "", "request_duration"), "request_duration");
  EXPECT_EQ(pm::FullName("ns", "", "x"), "ns_x");
  std::string host = pm::ProbeLocalIPv4();
  // Only the shape is checked, since the address depends on the machine running the test.
  EXPECT_TRUE(std::regex_match(host, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << host;
}

TEST(Metrics, HistogramSeriesAndBuckets) {
  pm::Metrics m;
  // An Error tests true when it is set, so ASSERT_FALSE means that Init succeeded.
  ASSERT_FALSE(m.Init("login", "svr-01_a", "prod", true));
  EXPECT_FALSE(m.Init("other", "x", "dev", false));  // later calls change nothing
  m.ObserveRequestDurationHistogram("loginbyguest", 12);
  m.ObserveRequestDurationHistogram("allocrole", 5000);
  // Upper bounds are inclusive: 5000 still counts in the "5000" bucket, while 5001 is only in
  // "+Inf". That gives the counts 1 and 2 expected below.
  m.ObserveRequestDurationHistogram("allocrole", 5001);
  m.ObserveRequestDurationHistogramWithError("tp_verify_qq", utils::Error("x"), 3);
  // An empty Error is recorded as "false", so this method gets one observation in each of its two
  // series.
  m.ObserveRequestDurationHistogramWithError("tp_verify_qq", utils::Error(), 3);
  const std::string text = m.Scrape();
  const std::string b = "login_svr01a_request_duration_bucket";
  struct Case {
    const char* method;
    const char* error;
    const char* le;
    double want;
  } cases[] = {
      {"loginbyguest", "false", "1", 0},    {"loginbyguest", "false", "10", 0},
      {"loginbyguest", "false", "50", 1},   {"loginbyguest", "false", "5000", 1},
      {"loginbyguest", "false", "+Inf", 1}, {"allocrole", "false", "2000", 0},
      {"allocrole", "false", "5000", 1},    {"allocrole", "false", "+Inf", 2},
      {"tp_verify_qq", "true", "5", 1},     {"tp_verify_qq", "false", "5", 1},
  };
  // Buckets are cumulative: the 12 ms call is absent from "1" and "10" and present in "50" and
  // every larger bound.
  for (const Case& c : cases)
    EXPECT_EQ(Sample(text, b + Labels(m, c.method, c.error, c.le)), c.want)
        << c.method << " " << c.le << "\n"
        << text;
  // The sum is 5000 + 5001.
  EXPECT_EQ(Sample(text, "login_svr01a_request_duration_sum" + Labels(m, "allocrole", "false")),
            10001);
  EXPECT_EQ(Sample(text, "login_svr01a_currrently_concurrency"), 0);
  EXPECT_EQ(Sample(text, "login_svr01a_peak_concurrency"), 0);
  // The counter and the summary are registered without series, so the page shows neither.
  EXPECT_EQ(text.find("request_total{"), std::string::npos);
  EXPECT_NE(text.find("# HELP login_svr01a_request_duration 请求延迟，单位ms"), std::string::npos);
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(Metrics, ClosedRecordsNothingAndBadNamespaceFails) {
  pm::Metrics closed;
  // With open false, Init still registers everything; only Observe returns early. So the gauges
  // are on the page and no histogram bucket is.
  ASSERT_FALSE(closed.Init("login", "s", "prod", false));
  closed.ObserveRequestDurationHistogram("loginbyguest", 12);
  const std::string text = closed.Scrape();
  EXPECT_EQ(text.find("request_duration_bucket"), std::string::npos);
  EXPECT_NE(text.find("login_s_peak_concurrency 0"), std::string::npos);

  // A leading digit, a hyphen and a space are each refused by the name check.
  for (const char* ns : {"9login", "log-in", "a b"}) {
    pm::Metrics bad;
    EXPECT_TRUE(bad.Init(ns, "s", "prod", true)) << ns;
    bad.ObserveRequestDurationHistogram("x", 1);  // stays off, never faults
    EXPECT_EQ(bad.Scrape(), "");
  }
}

// Threads race to create the same two series. A lost observation, or a second series replacing the
// first, would show in the counts.
TEST(Metrics, ConcurrentObservations) {
  pm::Metrics m;
  ASSERT_FALSE(m.Init("login", "svr-01_a", "prod", true));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) m.ObserveRequestDurationHistogram(t % 2 ? "a" : "b", i % 7);
    });
  for (auto& t : ts) t.join();
  const std::string text = m.Scrape();
  // Four of the eight threads have an odd number and use "a": 4 x 1000 observations. The even ones
  // do the same for "b".
  EXPECT_EQ(Sample(text, "login_svr01a_request_duration_count" + Labels(m, "a", "false")), 4000);
  EXPECT_EQ(Sample(text, "login_svr01a_request_duration_count" + Labels(m, "b", "false")), 4000);
}

// Runs a server for the length of one test. The Metrics passed in must be declared before this
// object so that it outlives the server.
struct Served {
  asio::io_context io;
  std::thread th;
  std::shared_ptr<pm::MetricsServer> srv;
  explicit Served(const pm::Metrics& m) {
    auto r = pm::MetricsServer::Start(io.get_executor(), m, {"127.0.0.1", 0, 4});
    // ASSERT macros cannot be used in a constructor, so a failed start leaves srv null and the
    // tests assert on it themselves.
    EXPECT_TRUE(r) << r.error().Text();
    if (r) srv = *r;
    th = std::thread([this] { io.run(); });
  }
  ~Served() {
    if (srv) srv->Stop();
    // Makes run() return even if connections are still open; without it the join below could wait
    // for them.
    io.stop();
    th.join();
  }
};

http::response<http::string_body> Get(tcp::socket& s, http::verb verb, const std::string& target,
                                      bool keepAlive) {
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(keepAlive);
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // A HEAD response may announce a length but carries no body; without skip the parser would wait
  // for bytes that do not come.
  if (verb == http::verb::head) p.skip(true);
  http::read(s, buf, p);
  return p.release();
}

TEST(MetricsServer, ServesThePageOverHTTP) {
  pm::Metrics m;
  ASSERT_FALSE(m.Init("login", "svr-01_a", "prod", true));
  m.ObserveRequestDurationHistogram("loginbyguest", 12);
  Served sv(m);
  ASSERT_TRUE(sv.srv);
  ASSERT_NE(sv.srv->Port(), 0);

  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), sv.srv->Port()});
  auto r1 = Get(s, http::verb::get, "/metrics", true);
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r1.body().find("login_svr01a_request_duration_bucket{"), std::string::npos);
  // Same connection: other paths are not found; the query is ignored.
  auto r2 = Get(s, http::verb::get, "/", true);
  EXPECT_EQ(r2.result_int(), 404);
  auto r3 = Get(s, http::verb::get, "/metrics?x=1", true);
  EXPECT_EQ(r3.result_int(), 200);
  // The last request on this socket asks for the connection to be closed, after three that kept it
  // open.
  auto r4 = Get(s, http::verb::head, "/metrics", false);
  EXPECT_EQ(r4.result_int(), 200);

  // Garbage gets 400 and a closed connection; the listener keeps serving.
  tcp::socket g(cio);
  g.connect({asio::ip::make_address("127.0.0.1"), sv.srv->Port()});
  asio::write(g, asio::buffer(std::string("\x01\x02 NOT HTTP\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  char chunk[512];
  // Reads until an error, normally end of stream, so the loop finishes only once the connection is
  // closed.
  for (;;) {
    size_t n = g.read_some(asio::buffer(chunk), ec);
    reply.append(chunk, n);
    if (ec) break;
  }
  // rfind from position 0 is a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;

  tcp::socket s2(cio);
  s2.connect({asio::ip::make_address("127.0.0.1"), sv.srv->Port()});
  EXPECT_EQ(Get(s2, http::verb::get, "/metrics", false).result_int(), 200);
}

TEST(MetricsServer, PortInUseIsReported) {
  pm::Metrics m;
  ASSERT_FALSE(m.Init("login", "s", "prod", false));
  Served first(m);
  ASSERT_TRUE(first.srv);
  asio::io_context io;
  // The first server still holds this port. The io_context is never run, so the error must come
  // from Start itself and not from a coroutine.
  auto second = pm::MetricsServer::Start(io.get_executor(), m, {"127.0.0.1", first.srv->Port(), 4});
  EXPECT_FALSE(second);
  // Port 0 rules out a port conflict, so the address text alone must cause this failure.
  auto bad = pm::MetricsServer::Start(io.get_executor(), m, {"not-an-address", 0, 4});
  EXPECT_FALSE(bad);
}

}  // namespace
