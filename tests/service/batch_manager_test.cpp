/*
 * Checks a batch list without running a conversion: ids and queue order as entries are added and
 * cleared, the JSON form of an entry, and the wording of each status.
 */
#include "service/batch_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel {
namespace {

TEST(BatchManager, IdsCountUpAndAreNeverReusedAfterClearing) {
  BatchManager batch;
  EXPECT_EQ(batch_jobs_to_json(batch.entries()).dump(), "[]");
  EXPECT_EQ(batch.add("a.swf", ConvertSettings{}), "batch_0");
  EXPECT_EQ(batch.add("some/folder", ConvertSettings{}), "batch_1");
  batch.clear_completed();  // nothing is Completed: every entry and its queue place stays
  EXPECT_EQ(batch.entries().size(), 2u);
  // The queue holds numbers, not id strings: 0 and 1 stand for batch_0 and batch_1, and comparing
  // whole deques checks their order too.
  EXPECT_EQ(batch.pending(), (std::deque<std::size_t>{0, 1}));
  EXPECT_EQ(batch.add("c.swf", ConvertSettings{}), "batch_2");
  // The JSON library sorts object keys by name, so this exact text doesn't depend on the order in
  // which fields are set.
  EXPECT_EQ(batch_jobs_to_json(batch.entries()).at(0).dump(),
            R"({"id":"batch_0","output_path":null,"progress":0,"status":"Pending","swf_path":"a.swf"})");
  EXPECT_FALSE(batch.cancel->load() || batch.is_running->load());
  EXPECT_EQ(batch.completed->load() + batch.failed->load(), 0u);
}

TEST(BatchManager, StatusTexts) {
  using K = BatchJobStatus::Kind;
  struct Row {
    BatchJobStatus status;
    std::string text;
  };
  // Only the Failed row carries a message, which its text puts in quotes with inner quotes escaped
  // by a backslash.
  const Row rows[] = {{{K::Pending, ""}, "Pending"},
                      {{K::Running, ""}, "Running"},
                      {{K::Completed, ""}, "Completed"},
                      {{K::Cancelled, ""}, "Cancelled"},
                      {{K::Failed, "bad \"file\""}, R"(Failed("bad \"file\""))"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.status.text(), row.text);
  }
}

}  // namespace
}  // namespace kestrel
