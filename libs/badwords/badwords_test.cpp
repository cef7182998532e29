// Dictionary download, change checks and refresh against a local HTTPS server.
#include <gtest/gtest.h>

#include <mutex>

#include "libs/badwords/badwords.h"
#include "testkit/httpstub/httpstub.h"

using namespace badwords;
using testkit::StubReply;

namespace {

class CaptureLogger : public Logger {
 public:
  void Debugf(std::string_view m) override { Add("[DEBUG] ", m); }
  void Errorf(std::string_view m) override { Add("[ERROR] ", m); }
  void Infof(std::string_view m) override { Add("[INFO] ", m); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t Errors() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind("[ERROR]", 0) == 0;
    return n;
  }

 private:
  void Add(const char* tag, std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.push_back(tag + std::string(m));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// base64 of the 16 bytes 00..0f and of 10..1f.
const char* kMD5a = "AAECAwQFBgcICQoLDA0ODw==";
const char* kMD5b = "EBESExQVFhcYGRobHB0eHw";  // padding left off: read leniently

struct Fixture {
  testkit::HttpStub stub{testkit::HttpStub::Options{.tls = true}};
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  Config Cfg(std::string path = "/dict?token=s3cret") {
    Config c;
    c.DictURL = stub.URL(path);
    c.CheckInterval = 0;
    c.logger = log;
    c.ca_file = testkit::TestCA::File();
    c.request_timeout = std::chrono::seconds(10);
    return c;
  }
  bool Has(const WordFilter& f, const char* w) { return f.FindIn(w).has_value(); }
};

}  // namespace

TEST(Dictionary, InitErrors) {
  Fixture fx;
  Dictionary d;
  Config c = fx.Cfg();
  c.DictURL.clear();
  EXPECT_EQ(d.Init(c), ErrDictionaryURLEmpty);
  c = fx.Cfg();
  c.logger.reset();
  EXPECT_EQ(d.Init(c).Text(), "must be set Logger");
  EXPECT_EQ(fx.stub.Requests().size(), 0u);
  EXPECT_EQ(d.Filter(), nullptr);

  // Nothing listens there: a transport error naming the URL without its query.
  c = fx.Cfg();
  c.DictURL = "https://127.0.0.1:1/dict?token=s3cret";
  auto err = d.Init(c);
  EXPECT_EQ(err.Text().rfind("failed to fetch dict, url: https://127.0.0.1:1/dict, error: ", 0), 0u)
      << err.Text();
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);

  // Anything but 200 is a failed download.
  fx.stub.Set("/dict", StubReply{404, {}, "ab\n"});
  err = d.Init(fx.Cfg());
  EXPECT_NE(err.Text().find("http status code: 404"), std::string::npos) << err.Text();
  EXPECT_EQ(d.Filter(), nullptr);
}

TEST(Dictionary, TlsVerificationStaysOn) {
  testkit::HttpStub bad(testkit::HttpStub::Options{.tls = true, .untrusted_cert = true});
  bad.Set("/dict", StubReply{200, {}, "ab\n"});
  Fixture fx;
  Config c = fx.Cfg();
  c.DictURL = bad.URL("/dict");
  Dictionary d;
  auto err = d.Init(c);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to fetch dict", 0), 0u);
}

TEST(Dictionary, WordsFromBody) {
  Fixture fx;
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "abc\r\nde\n\n x \nlast"});
  Dictionary d;
  ASSERT_FALSE(d.Init(fx.Cfg()));
  auto f = d.Filter();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->WordCount(), 4u);  // abc, de, " x ", last; the blank line adds nothing
  EXPECT_TRUE(fx.Has(*f, "abc"));
  EXPECT_TRUE(fx.Has(*f, "de"));
  EXPECT_TRUE(fx.Has(*f, " x "));
  EXPECT_EQ(f->FindIn("xabc\r"), "abc");  // the CR is not part of the word
  EXPECT_TRUE(fx.Has(*f, "last"));
  auto lines = fx.log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[DEBUG] fetch dictionary, url: " + fx.stub.URL("/dict"));
}

TEST(Dictionary, ChangeChecks) {
  Fixture fx;
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "one\n"});
  Dictionary d;
  ASSERT_FALSE(d.Init(fx.Cfg()));
  auto first = d.Filter();

  // Unchanged: a HEAD only.
  EXPECT_FALSE(d.UpdateDict());
  EXPECT_EQ(d.Downloads(), 1u);
  EXPECT_EQ(fx.stub.Requests().back().method, "HEAD");
  EXPECT_EQ(d.Filter(), first);

  // Changed: one GET, the new words in use.
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5b}}, "two\n"});
  EXPECT_FALSE(d.UpdateDict());
  EXPECT_EQ(d.Downloads(), 2u);
  EXPECT_TRUE(fx.Has(*d.Filter(), "two"));
  EXPECT_FALSE(fx.Has(*d.Filter(), "one"));
  EXPECT_TRUE(fx.Has(*first, "one"));  // a reader keeps the filter it took

  // Failures leave the dictionary in use.
  struct Case {
    StubReply reply;
    const char* want;
  };
  const Case cases[] = {
      {StubReply{200, {}, "x\n"}, "Content-MD5 was empty"},
      {StubReply{500, {{"Content-MD5", kMD5a}}, "x\n"}, "http status code: 500"},
  };
  for (const auto& c : cases) {
    fx.stub.Set("/dict", c.reply);
    auto err = d.UpdateDict();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(fx.Has(*d.Filter(), "two"));
  }
  // HEAD announces a change but the GET answers 503: kept, and tried again next time.
  fx.stub.SetHandler("/dict", [](const testkit::LoggedRequest& r) {
    if (r.method == "HEAD") return StubReply{200, {{"Content-MD5", kMD5a}}, "zz\n"};
    return StubReply{503, {{"Content-MD5", kMD5a}}, "zz\n"};
  });
  EXPECT_NE(d.UpdateDict().Text().find("http status code: 503"), std::string::npos);
  EXPECT_TRUE(fx.Has(*d.Filter(), "two"));
  // A body broken off midway: kept as well.
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "three\nfour\n", {}, false, true});
  auto err = d.UpdateDict();
  EXPECT_EQ(err.Text().rfind("failed to fetch dict", 0), 0u) << err.Text();
  EXPECT_TRUE(fx.Has(*d.Filter(), "two"));
  // Then it works again: the MD5 still differs, so the next check downloads.
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "three\n"});
  EXPECT_FALSE(d.UpdateDict());
  EXPECT_TRUE(fx.Has(*d.Filter(), "three"));
}

TEST(Dictionary, GetWithoutMD5ThenAnyAnnouncedMD5Downloads) {
  Fixture fx;
  fx.stub.Set("/dict", StubReply{200, {}, "a\n"});
  Dictionary d;
  ASSERT_FALSE(d.Init(fx.Cfg()));
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "b\n"});
  EXPECT_FALSE(d.UpdateDict());
  EXPECT_EQ(d.Downloads(), 2u);
}

TEST(Dictionary, RefresherLogsFailuresAndKeepsWords) {
  Fixture fx;
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "w\n"});
  Config c = fx.Cfg();
  c.CheckInterval = 600;
  c.check_period = std::chrono::milliseconds(20);
  Dictionary d;
  ASSERT_FALSE(d.Init(c));
  fx.stub.Set("/dict", StubReply{200, {}, "w\n"});  // HEAD without Content-MD5
  ASSERT_TRUE(fx.stub.WaitForRequests(4));
  d.Stop();
  EXPECT_GE(fx.log->Errors(), 1u);
  bool found = false;
  for (const auto& l : fx.log->Lines())
    found |= l.rfind(
                 "[ERROR] failed to automatical update dictionary, error: failed to check "
                 "modified, url: ",
                 0) == 0;
  EXPECT_TRUE(found);
  EXPECT_TRUE(fx.Has(*d.Filter(), "w"));
  d.AutoUpdate();  // a second refresher never starts
}

TEST(Dictionary, NoRefresherForIntervalBelowOne) {
  Fixture fx;
  fx.stub.Set("/dict", StubReply{200, {{"Content-MD5", kMD5a}}, "w\n"});
  Dictionary d;
  ASSERT_FALSE(d.Init(fx.Cfg()));
  EXPECT_EQ(fx.stub.Requests().size(), 1u);
}

TEST(Dictionary, ContentMD5Lenient) {
  EXPECT_EQ(ContentMD5Hex(kMD5a), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(ContentMD5Hex(kMD5b), "101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(ContentMD5Hex(""), "");
  EXPECT_EQ(ContentMD5Hex("AAEC!!!!"), "000102");  // what decoded before the fault
}

TEST(DefaultLoggerTest, Levels) {
  auto l = DefaultLogger(1);
  testing::internal::CaptureStdout();
  l->Debugf("hidden");
  l->Infof("shown");
  l->Errorf("bad");
  l->SetLevel(2);
  l->Infof("hidden too");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" [INFO] shown\n"), std::string::npos);
  EXPECT_NE(out.find(" [ERROR] bad\n"), std::string::npos);
  Config c = DefaultConfig(0);
  EXPECT_EQ(c.CheckInterval, 600);
  c.SetDictURL("http://x/");
  EXPECT_EQ(c.DictURL, "http://x/");
}
