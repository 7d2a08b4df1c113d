#pragma once
// The JSON form of each shared record as one table, followed by both the writers
// (record_json.cpp) and the readers (json_read.cpp): each field's key, in the order the fields
// are written (which is also the order of the array form and of missing-field reports), whether
// a reader must find it, and how a path is written. Every value is written whole: an optional
// field that holds nothing is null, never left out.

#include "model/app_settings.h"
#include "model/convert_settings.h"
#include "model/job.h"
#include "model/swf_info.h"

#include <cstddef>
#include <string_view>
#include <tuple>

namespace kestrel {

// Whether a reader must find the field in an object (records that are only written say nothing).
enum class Need : bool { Optional, Required };

// How a path is written: exactly, so that it reads back (a path that is not UTF-8 then fails the
// whole text), or shown, as text that is never read back as a path (what cannot be read as
// UTF-8 becomes U+FFFD, as in the file name).
enum class PathText : bool { Exact, Shown };

template <auto Member>
struct Key {
  std::string_view name;
  Need need = Need::Required;
  PathText path = PathText::Exact;
};

template <auto Member>
constexpr Key<Member> key(std::string_view name, Need need = Need::Required) {
  return {name, need};
}

template <auto Member>
constexpr Key<Member> key(std::string_view name, PathText path) {
  return {name, Need::Required, path};
}

// RecordForm<T>: `fields`, a tuple of Keys; for records that are also read, `name` (the record's
// name in messages) and `array_min` (how many leading elements its array form needs).
template <class T>
struct RecordForm {};

template <class T>
concept HasRecordForm = requires {
  RecordForm<T>::fields;
};

template <>
struct RecordForm<CropConfig> {
  static constexpr std::string_view name = "CropConfig";
  static constexpr std::size_t array_min = 4;
  static constexpr std::tuple fields{key<&CropConfig::x>("x"), key<&CropConfig::y>("y"),
                                     key<&CropConfig::width>("width"), key<&CropConfig::height>("height")};
};

template <>
struct RecordForm<WatermarkConfig> {
  static constexpr std::string_view name = "WatermarkConfig";
  static constexpr std::size_t array_min = 4;
  static constexpr std::tuple fields{key<&WatermarkConfig::image_path>("image_path"),
                                     key<&WatermarkConfig::position>("position"),
                                     key<&WatermarkConfig::opacity>("opacity"), key<&WatermarkConfig::scale>("scale")};
};

template <>
struct RecordForm<TextWatermarkConfig> {
  static constexpr std::string_view name = "TextWatermarkConfig";
  static constexpr std::size_t array_min = 4;
  static constexpr std::tuple fields{key<&TextWatermarkConfig::text>("text"),
                                     key<&TextWatermarkConfig::position>("position"),
                                     key<&TextWatermarkConfig::opacity>("opacity"),
                                     key<&TextWatermarkConfig::font_size>("font_size"),
                                     key<&TextWatermarkConfig::color>("color", Need::Optional),
                                     key<&TextWatermarkConfig::outline_color>("outline_color", Need::Optional)};
};

template <>
struct RecordForm<ConvertSettings> {
  static constexpr std::string_view name = "ConvertSettings";
  static constexpr std::size_t array_min = 12;
  static constexpr std::tuple fields{
      key<&ConvertSettings::output_format>("output_format"),
      key<&ConvertSettings::video_codec>("video_codec", Need::Optional),
      key<&ConvertSettings::width>("width", Need::Optional),
      key<&ConvertSettings::height>("height", Need::Optional),
      key<&ConvertSettings::fps>("fps", Need::Optional),
      key<&ConvertSettings::quality>("quality"),
      key<&ConvertSettings::start_frame>("start_frame", Need::Optional),
      key<&ConvertSettings::end_frame>("end_frame", Need::Optional),
      key<&ConvertSettings::watermark>("watermark", Need::Optional),
      key<&ConvertSettings::crop>("crop", Need::Optional),
      key<&ConvertSettings::alpha_channel>("alpha_channel"),
      key<&ConvertSettings::output_dir>("output_dir", Need::Optional),
      key<&ConvertSettings::background_color>("background_color", Need::Optional),
      key<&ConvertSettings::export_audio_sidecar>("export_audio_sidecar", Need::Optional),
      key<&ConvertSettings::text_watermark>("text_watermark", Need::Optional)};
};

template <>
struct RecordForm<AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr std::size_t array_min = 6;
  static constexpr std::tuple fields{key<&AppSettings::output_dir>("output_dir"),
                                     key<&AppSettings::default_format>("default_format"),
                                     key<&AppSettings::default_quality>("default_quality"),
                                     key<&AppSettings::max_concurrent_jobs>("max_concurrent_jobs"),
                                     key<&AppSettings::ffmpeg_path>("ffmpeg_path", Need::Optional),
                                     key<&AppSettings::recent_files>("recent_files"),
                                     key<&AppSettings::last_import_dir>("last_import_dir", Need::Optional)};
};

// The records below are only written.

template <>
struct RecordForm<SwfInfo> {
  static constexpr std::tuple fields{
      key<&SwfInfo::id>("id"),
      // The movie's path is shown, never read back as a path: a name that is not UTF-8 is
      // answered with U+FFFD in place of what cannot be read, as its file name is, while the job
      // keeps the real path for its work.
      key<&SwfInfo::file_path>("file_path", PathText::Shown), key<&SwfInfo::file_name>("file_name"),
      key<&SwfInfo::file_size>("file_size"), key<&SwfInfo::width>("width"), key<&SwfInfo::height>("height"),
      key<&SwfInfo::fps>("fps"), key<&SwfInfo::total_frames>("total_frames"), key<&SwfInfo::version>("version"),
      key<&SwfInfo::has_audio>("has_audio"), key<&SwfInfo::duration_secs>("duration_secs")};
};

template <>
struct RecordForm<Job> {
  static constexpr std::tuple fields{key<&Job::id>("id"),
                                     key<&Job::swf_info>("swf_info"),
                                     key<&Job::settings>("settings"),
                                     key<&Job::output_path>("output_path", PathText::Shown),  // as the movie's path
                                     key<&Job::status>("status"),
                                     key<&Job::progress>("progress"),
                                     key<&Job::current_frame>("current_frame"),
                                     key<&Job::total_frames>("total_frames"),
                                     key<&Job::error>("error"),
                                     key<&Job::started_at>("started_at"),
                                     key<&Job::completed_at>("completed_at"),
                                     key<&Job::compat_score>("compat_score"),
                                     key<&Job::is_convertible>("is_convertible"),
                                     key<&Job::content_type>("content_type"),
                                     key<&Job::compat_summary>("compat_summary")};
};

template <>
struct RecordForm<JobSummary> {
  static constexpr std::tuple fields{
      key<&JobSummary::job_id>("job_id"),
      key<&JobSummary::file_name>("file_name"),
      key<&JobSummary::file_size>("file_size"),
      key<&JobSummary::width>("width"),
      key<&JobSummary::height>("height"),
      key<&JobSummary::fps>("fps"),
      key<&JobSummary::status>("status"),
      key<&JobSummary::progress>("progress"),
      key<&JobSummary::current_frame>("current_frame"),
      key<&JobSummary::total_frames>("total_frames"),
      key<&JobSummary::error>("error"),
      key<&JobSummary::output_path>("output_path", PathText::Shown),  // as the movie's path
      key<&JobSummary::compat_score>("compat_score"),
      key<&JobSummary::is_convertible>("is_convertible"),
      key<&JobSummary::content_type>("content_type"),
      key<&JobSummary::compat_summary>("compat_summary")};
};

template <>
struct RecordForm<PreviewFrame> {
  static constexpr std::tuple fields{key<&PreviewFrame::width>("width"), key<&PreviewFrame::height>("height"),
                                     key<&PreviewFrame::frame>("frame"), key<&PreviewFrame::rgba>("rgba")};
};

}  // namespace kestrel
