// The account-merge writer: records queued (room for 100, never waiting) and written one at
// a time by a single writer thread as rows of `channel_acc_merge`, with REPLACE.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "configs/env_opt.h"
#include "internal/env/mysql.h"

namespace brisend::env {

struct AccRecord {
  uint32_t UserID = 0;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint16_t Userfrom = 0;
  std::string Username;
  std::string ChannelAccUsername;
};

class AccMerge {
 public:
  static constexpr std::size_t kQueueRoom = 100;

  // Without a pool records are ignored and no writer runs.
  AccMerge(std::shared_ptr<MysqlPool> db,
           std::map<uint32_t, configs::ChannelAccMergeSetting> channels);
  ~AccMerge();  // Stop()

  // Queues without waiting; a full queue drops the record with "acc_merge_not_catchup".
  void AddRecord(const AccRecord& r);
  std::optional<configs::ChannelAccMergeSetting> GetChannelSetting(uint32_t channelID) const;
  void Start();
  // Ends the writer after the record in hand; queued records are left.
  void Stop();
  // Holds the writer before its next record while true (tests).
  void Pause(bool paused);
  std::size_t Queued();

 private:
  void Run();
  std::shared_ptr<MysqlPool> db_;
  std::map<uint32_t, configs::ChannelAccMergeSetting> channels_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AccRecord> records_;
  bool stop_ = false, paused_ = false;
  std::thread writer_;
};

// The row's `created_at`: the local date "YYYY-MM-DD".
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace brisend::env
