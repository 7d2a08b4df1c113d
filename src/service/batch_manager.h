#pragma once
// The batch list: a store of conversion requests beside the job list. Entries are added, listed,
// counted, flagged and cleared; nothing converts them, so every entry stays Pending. It is kept
// in the application state behind a lock of its own (never held together with a job-manager
// lock); every operation here runs under that lock.

#include "model/convert_settings.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct BatchJobStatus {
  enum class Kind : std::uint8_t { Pending, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Pending;
  std::string message;  // of Failed

  // "Pending", "Running", "Completed", "Cancelled", or "Failed" followed by the message written
  // as a quoted text with escapes in parentheses.
  std::string text() const;
};

struct BatchEntry {
  std::string id;  // "batch_{n}"
  std::filesystem::path swf_path;
  ConvertSettings settings;
  BatchJobStatus status;
  std::uint32_t progress = 0;
  std::optional<std::filesystem::path> output_path;
};

class BatchManager {
 public:
  // Appends a Pending entry with the next id ("batch_0" first) and queues its position.
  std::string add(std::filesystem::path swf_path, ConvertSettings settings);
  // Drops the Completed entries and queues the positions of the remaining Pending ones anew.
  void clear_completed();

  const std::vector<BatchEntry>& entries() const { return entries_; }
  std::size_t pending_count() const { return pending_.size(); }
  const std::deque<std::size_t>& pending() const { return pending_; }

  // Shared flags and counters; nothing in the program sets them but cancel.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> is_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> completed = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> failed = std::make_shared<std::atomic<std::uint32_t>>(0);

 private:
  std::vector<BatchEntry> entries_;
  std::deque<std::size_t> pending_;
  std::uint32_t next_id_ = 0;
};

// One object per entry, in list order, keys in ascending order: id, output_path (text or null),
// progress, status (its text), swf_path (text, invalid sequences replaced).
nlohmann::json batch_jobs_to_json(const std::vector<BatchEntry>& entries);

}  // namespace kestrel
