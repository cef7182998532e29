// Dictionary download, change check and refresher.
#include "libs/badwords/badwords.h"
#include "libs/utils/stdout_line.h"

#include <cstdio>
#include <ctime>

#include "libs/badwords/fetch.h"
#include "libs/utils/gofmt.h"

namespace badwords {

const utils::Error ErrDictionaryURLEmpty("dictionary url empty");
const utils::Error ErrMustSetLogger("must be set Logger");

void defaultLogger::Write(std::string_view tag, std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = utils::Sprintf("%s %s %s\n", stamp, tag, msg);
  utils::StdoutLine(line);
}
void defaultLogger::Debugf(std::string_view msg) {
  if (level_.load() <= 0) Write("[DEBUG]", msg);
}
void defaultLogger::Infof(std::string_view msg) {
  if (level_.load() <= 1) Write("[INFO]", msg);
}
void defaultLogger::Errorf(std::string_view msg) {
  Write("[ERROR]", msg);
}

std::shared_ptr<defaultLogger> DefaultLogger(int8_t level) {
  return std::make_shared<defaultLogger>(level);
}

Config DefaultConfig(int8_t log_level) {
  Config c;
  c.CheckInterval = 600;
  c.logger = DefaultLogger(log_level);
  return c;
}

std::string ContentMD5Hex(std::string_view header) {
  std::string s(header);
  if (s.size() % 4 == 2) s += "==";
  if (s.size() % 4 == 3) s += "=";
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string raw;
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    int v[4];
    int pad = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = val(c)) < 0) {
        bad = true;
        break;
      }
    }
    if (bad) break;
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    raw.push_back(static_cast<char>(n >> 16));
    if (pad < 2) raw.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) raw.push_back(static_cast<char>(n & 0xFF));
    if (pad) break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  return hex;
}

Dictionary::~Dictionary() {
  Stop();
}

utils::Error Dictionary::Init(Config cfg) {
  cfg_ = std::move(cfg);
  if (cfg_.DictURL.empty()) return ErrDictionaryURLEmpty;
  if (!cfg_.logger) return ErrMustSetLogger;
  if (auto err = Download()) return err;
  AutoUpdate();
  return {};
}

utils::Error Dictionary::Download() {
  const std::string shown = RedactURL(cfg_.DictURL);
  cfg_.logger->Debugf(utils::Sprintf("fetch dictionary, url: %s", shown));
  FetchOptions opt{cfg_.request_timeout, cfg_.ca_file};
  auto res = Fetch("GET", cfg_.DictURL, opt);
  if (!res) {
    return utils::Errorf("failed to fetch dict, url: %s, error: %s", shown, res.error().Text());
  }
  // Only a 200 answer is a dictionary; an error page never replaces the words in use.
  if (res->status != 200) {
    return utils::Errorf("failed to fetch dict, url: %s, http status code: %d", shown, res->status);
  }
  auto f = std::make_shared<WordFilter>();
  std::string_view body = res->body;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    f->AddWord(line);
  }
  filter_.store(std::shared_ptr<const WordFilter>(std::move(f)));
  dict_last_md5_ = ContentMD5Hex(res->Header("Content-MD5"));
  is_ok_.store(true);
  downloads_.fetch_add(1);
  return {};
}

utils::Error Dictionary::UpdateDict() {
  const std::string shown = RedactURL(cfg_.DictURL);
  FetchOptions opt{cfg_.request_timeout, cfg_.ca_file};
  auto res = Fetch("HEAD", cfg_.DictURL, opt);
  if (!res) {
    return utils::Errorf("failed to check modified, url: %s, error: %s", shown, res.error().Text());
  }
  if (res->status != 200) {
    return utils::Errorf("failed to check modified, url: %s, http status code: %d", shown,
                         res->status);
  }
  std::string md5 = res->Header("Content-MD5");
  if (md5.empty()) {
    return utils::Errorf("failed to check modified, url: %s, Content-MD5 was empty", shown);
  }
  if (ContentMD5Hex(md5) == dict_last_md5_) return {};
  return Download();
}

void Dictionary::AutoUpdate() {
  if (cfg_.CheckInterval < 1 && cfg_.check_period.count() <= 0) return;
  int expected = 0;
  if (!auto_running_.compare_exchange_strong(expected, 1)) return;
  auto_running_.store(2);
  cfg_.logger->Debugf(
      utils::Sprintf("string automatical update, interval: %d", cfg_.CheckInterval));
  thread_ = std::thread([this] { Loop(); });
}

void Dictionary::Loop() {
  auto period = cfg_.check_period.count() > 0
                    ? cfg_.check_period
                    : std::chrono::milliseconds(cfg_.CheckInterval * 1000);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, next, [this] { return stop_; })) return;
    }
    next += period;
    if (auto err = UpdateDict()) {
      cfg_.logger->Errorf(
          utils::Sprintf("failed to automatical update dictionary, error: %s", err.Text()));
    }
  }
}

void Dictionary::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const WordFilter> Dictionary::Filter() const {
  if (!is_ok_.load()) return nullptr;
  return filter_.load();
}

Dictionary& Default() {
  static Dictionary* d = new Dictionary();  // lives for the whole process
  return *d;
}
utils::Error Init(Config cfg) {
  return Default().Init(std::move(cfg));
}
void AutoUpdate() {
  Default().AutoUpdate();
}
utils::Error UpdateDict() {
  return Default().UpdateDict();
}
std::shared_ptr<const WordFilter> Filter() {
  return Default().Filter();
}

}  // namespace badwords
