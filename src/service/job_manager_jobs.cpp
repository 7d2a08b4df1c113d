// The job manager's list operations: adding a job, reading the list, changing a job's settings,
// removing and clearing jobs.
#include "base/log.h"
#include "engine/media/process_registry.h"
#include "engine/movie/swf_analyzer.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/pipeline/output_plan.h"
#include "service/job_manager.h"
#include "service/job_output_path.h"

#include <algorithm>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kJobManager;

bool is_finished(JobStatus s) {
  return s == JobStatus::Completed || s == JobStatus::Failed || s == JobStatus::Cancelled;
}

AppError not_found(const std::string& job_id) { return AppError::job(fmt::format("Job {} not found", job_id)); }

}  // namespace

Result<std::string> JobManager::add_job(const std::filesystem::path& movie, const ConvertSettings& settings) {
  auto info = probe_swf(movie);
  if (!info) return std::unexpected(info.error());
  Job job;
  job.id = info->id;
  job.total_frames = info->total_frames;
  job.swf_info = std::move(*info);
  job.settings = settings;
  // The analysis reads the whole movie again; it runs before any lock is taken, so a large movie
  // holds up no other command.
  if (auto analysis = analyze_swf_file(movie)) {
    job.content_type = std::string(display_name(analysis->content_type));
    job.compat_score = analysis->score;
    job.is_convertible = analysis->is_convertible;
    job.compat_summary = analysis->summary;
  } else {
    log::warn(kTarget, "[JobManager] Compatibility analysis failed for {}: {}", movie.string(),
              analysis.error().message());
    job.content_type = std::string(display_name(SwfContentType::Unknown));
    job.compat_summary = fmt::format("Analysis failed: {}", analysis.error().message());
  }
  const std::string stem = movie_file_stem(movie);
  std::string id = job.id;
  // The settings stay held from choosing the folder to the append, so two adds never interleave;
  // the free-path search and the append are one hold of the job list, so no other add or settings
  // change can take the same path in between.
  auto app = settings_->lock();
  const std::filesystem::path folder = output_folder(settings, *app);
  auto list = jobs_->lock();
  job.output_path = free_output_path(folder, stem, settings.output_format, *list, {});
  list->push_back(JobEntry{std::move(job), nullptr});
  return id;
}

std::vector<JobSummary> JobManager::get_jobs() const {
  std::vector<JobSummary> rows;
  auto list = jobs_->lock();
  rows.reserve(list->size());
  for (const auto& e : *list) rows.push_back(summarize(e.job));
  return rows;
}

Result<Job> JobManager::get_job(const std::string& job_id) const {
  auto list = jobs_->lock();
  if (const JobEntry* e = find_entry(*list, job_id)) return e->job;
  return std::unexpected(not_found(job_id));
}

Status JobManager::remove_job(const std::string& job_id) {
  auto list = jobs_->lock();
  auto it = std::find_if(list->begin(), list->end(), [&](const JobEntry& e) { return e.job.id == job_id; });
  if (it == list->end()) return {};
  if (is_active(it->job.status)) return std::unexpected(AppError::job("Cannot remove a running job. Cancel it first."));
  list->erase(it);
  return {};
}

Status JobManager::update_job_settings(const std::string& job_id, const ConvertSettings& settings) {
  const std::filesystem::path folder = output_folder(settings, *settings_->lock());
  auto list = jobs_->lock();
  JobEntry* entry = find_entry(*list, job_id);
  if (!entry) return std::unexpected(not_found(job_id));
  if (is_active(entry->job.status))
    return std::unexpected(AppError::job("Cannot change settings while a job is running"));
  // Another job's path is skipped as well as anything on disk: two movies of the same name in
  // different folders would otherwise be given one output and overwrite each other.
  entry->job.output_path =
      free_output_path(folder, movie_file_stem(entry->job.swf_info.file_path), settings.output_format, *list, job_id);
  entry->job.settings = settings;
  return {};
}

void JobManager::clear_finished() {
  std::erase_if(*jobs_->lock(), [](const JobEntry& e) { return is_finished(e.job.status); });
}

void JobManager::clear_all() {
  cancel_all_running();
  kill_job_ffmpeg();  // the preview's sound preparation is no job's
  jobs_->lock()->clear();
  log::info(kTarget, "[JobManager] All jobs cleared, FFmpeg processes killed");
}

}  // namespace kestrel
