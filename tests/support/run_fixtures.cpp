#include "support/run_fixtures.h"

#include "support/swf_builder.h"

#include <thread>

namespace kestrel::test {

std::vector<std::uint8_t> blank_movie(std::uint16_t frames, std::uint32_t width, std::uint32_t height,
                                      std::uint8_t rate) {
  SwfBuilder builder;
  builder.stage({0, static_cast<std::int32_t>(width * 20), 0, static_cast<std::int32_t>(height * 20)})
      .frame_rate(static_cast<std::uint16_t>(rate << 8));
  for (std::uint16_t i = 0; i < frames; ++i) builder.show_frame();
  return builder.fws();
}

ReportedJob::ReportedJob(std::string id) {
  Job job;
  job.id = id;
  job.status = JobStatus::Running;
  jobs->lock()->push_back(JobEntry{job, nullptr});
  reporter = ProgressReporter{std::move(id), jobs};
}

Job ReportedJob::job() { return jobs->lock()->front().job; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

}  // namespace kestrel::test
