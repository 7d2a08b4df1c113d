#pragma once
// Helpers for tests of the conversion run: small movies, a run control, a job list with one
// running job, and a run started on a thread of its own.

#include "engine/pipeline/conversion_run.h"
#include "service/job_list.h"
#include "support/eventually.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace kestrel::test {

// An FWS movie of `frames` empty frames on a width × height stage at `rate` frames per second.
std::vector<std::uint8_t> blank_movie(std::uint16_t frames, std::uint32_t width = 64, std::uint32_t height = 48,
                                      std::uint8_t rate = 24);

// The same with an uncompressed sound stream playing in every frame (its track is made without
// FFmpeg).
std::vector<std::uint8_t> movie_with_sound(std::uint16_t frames);
// The same with a Nellymoser sound started in its first frame: making its track runs FFmpeg once
// (`pcm_f32le` among the arguments) to decode it.
std::vector<std::uint8_t> movie_with_ffmpeg_sound(std::uint16_t frames);

// A job list holding one Running job with this id, and a reporter writing into it.
struct ReportedJob {
  std::shared_ptr<JobList> jobs = std::make_shared<JobList>();
  ProgressReporter reporter;
  explicit ReportedJob(std::string id = "job-1");
  Job job();
};

// Files in `folder` whose name starts with `prefix`.
std::vector<std::filesystem::path> files_starting_with(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace kestrel::test
