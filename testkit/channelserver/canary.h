// The secret canary: tests give every secret (app secrets, keys, tokens, codes, session
// keys, passwords) a distinctive value, and the canary fails the test when one of them
// shows up where no secret may go: a log line, an error text, a reply.
//
//   testkit::SecretCanary canary;                 // captures the process log from here on
//   std::string secret = canary.Make("appsecret"); // "cnry-appsecret-<random>", watched
//   canary.Watch(token);                          // a value of the test's own
//   ... run the verification ...
//   EXPECT_THAT(canary.Leaks(reply, err), testing::IsEmpty());   // reply, error and the log
//   EXPECT_THAT(canary.Find("stdout", processOutput), testing::IsEmpty());
//
// A secret counts as leaked in its raw form and in its query-escaped, JSON-escaped and
// base64 forms. Only one canary may capture at a time (the log has one capture slot).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::log {
class Capture;
}

namespace testkit {

class SecretCanary {
 public:
  // capture_log: collect the default logger's lines (all levels) while the canary lives.
  explicit SecretCanary(bool capture_log = true);
  ~SecretCanary();
  SecretCanary(const SecretCanary&) = delete;
  SecretCanary& operator=(const SecretCanary&) = delete;

  // A fresh distinctive secret, watched.
  std::string Make(std::string_view label);
  // Watches a value (at least 6 bytes, so it is distinctive).
  void Watch(std::string secret, std::string label = "");

  // One finding per secret found in text: "<where>: <label> leaked".
  std::vector<std::string> Find(std::string_view where, std::string_view text) const;
  // Findings in the captured log lines.
  std::vector<std::string> FindInLog() const;
  // Findings in a reply text, an error text and the log.
  std::vector<std::string> Leaks(std::string_view reply, const utils::Error& err) const;
  // The captured log lines (for the test's own checks).
  std::vector<std::string> LogLines() const;

 private:
  struct Watched {
    std::string label;
    std::vector<std::string> forms;
  };
  std::vector<Watched> watched_;
  std::unique_ptr<brisend::log::Capture> capture_;
};

}  // namespace testkit
