/*
 * Stores batch entries and turns them into JSON for display. Two containers work together: the
 * entries in list order, and a queue of positions into them, which has to be rebuilt whenever
 * entries are erased.
 */
#include "service/batch_manager.h"

#include "base/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrel {

std::string BatchJobStatus::text() const {
  switch (kind) {
    case Kind::Pending: return "Pending";
    case Kind::Running: return "Running";
    case Kind::Completed: return "Completed";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Failed:
      // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes
      // instead. A message of disk "A" full gives Failed("disk \"A\" full").
      return fmt::format("Failed({})",
                         nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {};
}

std::string BatchManager::add(std::filesystem::path swf_path, ConvertSettings settings) {
  std::string id = fmt::format("batch_{}", next_id_++);
  entries_.push_back(BatchEntry{id, std::move(swf_path), std::move(settings), {}, 0, std::nullopt});
  pending_.push_back(entries_.size() - 1);
  return id;
}

void BatchManager::clear_completed() {
  std::erase_if(entries_, [](const BatchEntry& e) { return e.status.kind == BatchJobStatus::Kind::Completed; });
  // Erasing shifts later entries down: with a Completed entry at 0 and a Pending one at 1, the
  // queued position 1 must become 0.
  pending_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].status.kind == BatchJobStatus::Kind::Pending) pending_.push_back(i);
}

nlohmann::json batch_jobs_to_json(const std::vector<BatchEntry>& entries) {
  auto list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back({{"id", e.id},
                    {"swf_path", utf8_lossy(e.swf_path.string())},
                    {"status", e.status.text()},
                    {"progress", e.progress},
                    {"output_path",
                     e.output_path ? nlohmann::json(utf8_lossy(e.output_path->string())) : nlohmann::json(nullptr)}});
  }
  return list;
}

}  // namespace kestrel
