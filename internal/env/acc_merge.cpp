#include "internal/env/acc_merge.h"

#include <ctime>

#include "internal/pkg/log/log.h"

namespace brisend::env {
namespace {

std::string Describe(const AccRecord& r) {
  return "{UserID:" + std::to_string(r.UserID) + " AppID:" + std::to_string(r.AppID) +
         " ChannelID:" + std::to_string(r.ChannelID) + " Userfrom:" + std::to_string(r.Userfrom) +
         " Username:" + r.Username + " ChannelAccUsername:" + r.ChannelAccUsername + "}";
}

}  // namespace

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

AccMerge::AccMerge(std::shared_ptr<MysqlPool> db,
                   std::map<uint32_t, configs::ChannelAccMergeSetting> channels)
    : db_(std::move(db)), channels_(std::move(channels)) {}

AccMerge::~AccMerge() {
  Stop();
}

void AccMerge::Start() {
  if (!db_ || writer_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = false;
  }
  writer_ = std::thread([this] { Run(); });
}

void AccMerge::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void AccMerge::Pause(bool paused) {
  {
    std::lock_guard lk(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

std::size_t AccMerge::Queued() {
  std::lock_guard lk(mu_);
  return records_.size();
}

void AccMerge::AddRecord(const AccRecord& r) {
  if (!db_) return;
  {
    std::lock_guard lk(mu_);
    if (records_.size() < kQueueRoom) {
      records_.push_back(r);
      cv_.notify_one();
      return;
    }
  }
  log::Warn("acc_merge_not_catchup", {{"record", Describe(r)}});
}

std::optional<configs::ChannelAccMergeSetting> AccMerge::GetChannelSetting(
    uint32_t channelID) const {
  auto it = channels_.find(channelID);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

void AccMerge::Run() {
  static const std::string sql =
      "REPLACE INTO channel_acc_merge (userid, appid, channelid, created_at, userfrom, username, "
      "channel_acc_username) VALUES (?, ?, ?, ?, ?, ?, ?)";
  for (;;) {
    AccRecord r;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || (!paused_ && !records_.empty()); });
      if (stop_) return;
      r = std::move(records_.front());
      records_.pop_front();
    }
    std::vector<SqlValue> args{uint64_t{r.UserID},    uint64_t{r.AppID},
                               uint64_t{r.ChannelID}, LocalDate(std::chrono::system_clock::now()),
                               uint64_t{r.Userfrom},  r.Username,
                               r.ChannelAccUsername};
    auto res = db_->Exec(sql, args);
    if (!res) log::Warn("acc_merge_save_failed", {{"error", res.error()}});
  }
}

}  // namespace brisend::env
