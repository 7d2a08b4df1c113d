/*
 * Flattens a job and its nested movie info into one list row by copying the fields, with progress
 * and output path depending on the status.
 */
#include "model/job.h"

namespace kestrel {

JobSummary summarize(const Job& job) {
  // Only these two fields follow the status: a Failed job at 40 percent keeps 40, and
  // current_frame is copied as it stands even when progress reads 100.
  const bool completed = job.status == JobStatus::Completed;
  return JobSummary{
      .job_id = job.id,
      .file_name = job.swf_info.file_name,
      .file_size = job.swf_info.file_size,
      .width = job.swf_info.width,
      .height = job.swf_info.height,
      .fps = job.swf_info.fps,
      .status = job.status,
      .progress = completed ? 100u : job.progress,
      .current_frame = job.current_frame,
      .total_frames = job.total_frames,
      .error = job.error,
      .output_path = completed ? std::optional(job.output_path) : std::nullopt,
      .compat_score = job.compat_score,
      .is_convertible = job.is_convertible,
      .content_type = job.content_type,
      .compat_summary = job.compat_summary,
  };
}

}  // namespace kestrel
