#include "model/record_json.h"

namespace kestrel {
namespace {

template <class T>
JsonText to_text(const T& record, JsonWriter::Style style = JsonWriter::Style::Compact) {
  JsonWriter w(style);
  write_json(w, record);
  return std::move(w).finish();
}

template <class T>
JsonText list_to_text(std::span<const T> records) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : records) write_json(w, r);
  w.end_array();
  return std::move(w).finish();
}

}  // namespace

void write_json(JsonWriter& w, const CropConfig& c) {
  w.begin_object();
  w.key("x").integer(c.x);
  w.key("y").integer(c.y);
  w.key("width").integer(c.width);
  w.key("height").integer(c.height);
  w.end_object();
}

void write_json(JsonWriter& w, const WatermarkConfig& m) {
  w.begin_object();
  w.key("image_path").path(m.image_path);
  w.key("position").wire(m.position);
  w.key("opacity").number(m.opacity);
  w.key("scale").number(m.scale);
  w.end_object();
}

void write_json(JsonWriter& w, const TextWatermarkConfig& m) {
  w.begin_object();
  w.key("text").string(m.text);
  w.key("position").wire(m.position);
  w.key("opacity").number(m.opacity);
  w.key("font_size").integer(m.font_size);
  w.key("color").string(m.color);
  w.key("outline_color").string(m.outline_color);
  w.end_object();
}

void write_json(JsonWriter& w, const ConvertSettings& s) {
  auto record = [&w](const auto& r) { write_json(w, r); };
  auto u32 = [&w](std::uint32_t v) { w.integer(v); };
  w.begin_object();
  w.key("output_format").wire(s.output_format);
  w.key("video_codec").optional(s.video_codec, [&w](VideoCodec c) { w.wire(c); });
  w.key("width").optional(s.width, u32);
  w.key("height").optional(s.height, u32);
  w.key("fps").optional(s.fps, [&w](double v) { w.number(v); });
  w.key("quality").integer(s.quality);
  w.key("start_frame").optional(s.start_frame, u32);
  w.key("end_frame").optional(s.end_frame, u32);
  w.key("watermark").optional(s.watermark, record);
  w.key("crop").optional(s.crop, record);
  w.key("alpha_channel").boolean(s.alpha_channel);
  w.key("output_dir").optional(s.output_dir, [&w](const auto& p) { w.path(p); });
  w.key("background_color").optional(s.background_color, [&w](const auto& t) { w.string(t); });
  w.key("export_audio_sidecar").boolean(s.export_audio_sidecar);
  w.key("text_watermark").optional(s.text_watermark, record);
  w.end_object();
}

void write_json(JsonWriter& w, const SwfInfo& i) {
  w.begin_object();
  w.key("id").string(i.id);
  // The movie's path is shown, never read back as a path: a name that is not UTF-8 is answered
  // with U+FFFD in place of what cannot be read, as its file name is, while the job keeps the
  // real path for its work.
  w.key("file_path").string(i.file_path.native());
  w.key("file_name").string(i.file_name);
  w.key("file_size").integer(i.file_size);
  w.key("width").integer(i.width);
  w.key("height").integer(i.height);
  w.key("fps").number(i.fps);
  w.key("total_frames").integer(i.total_frames);
  w.key("version").integer(i.version);
  w.key("has_audio").boolean(i.has_audio);
  w.key("duration_secs").number(i.duration_secs);
  w.end_object();
}

void write_json(JsonWriter& w, const Job& j) {
  auto text = [&w](const std::string& t) { w.string(t); };
  w.begin_object();
  w.key("id").string(j.id);
  w.key("swf_info");
  write_json(w, j.swf_info);
  w.key("settings");
  write_json(w, j.settings);
  w.key("output_path").string(j.output_path.native());  // shown only, as file_path
  w.key("status").wire(j.status);
  w.key("progress").integer(j.progress);
  w.key("current_frame").integer(j.current_frame);
  w.key("total_frames").integer(j.total_frames);
  w.key("error").optional(j.error, text);
  w.key("started_at").optional(j.started_at, text);
  w.key("completed_at").optional(j.completed_at, text);
  w.key("compat_score").integer(j.compat_score);
  w.key("is_convertible").boolean(j.is_convertible);
  w.key("content_type").string(j.content_type);
  w.key("compat_summary").string(j.compat_summary);
  w.end_object();
}

void write_json(JsonWriter& w, const JobSummary& r) {
  w.begin_object();
  w.key("job_id").string(r.job_id);
  w.key("file_name").string(r.file_name);
  w.key("file_size").integer(r.file_size);
  w.key("width").integer(r.width);
  w.key("height").integer(r.height);
  w.key("fps").number(r.fps);
  w.key("status").wire(r.status);
  w.key("progress").integer(r.progress);
  w.key("current_frame").integer(r.current_frame);
  w.key("total_frames").integer(r.total_frames);
  w.key("error").optional(r.error, [&w](const std::string& t) { w.string(t); });
  w.key("output_path").optional(r.output_path, [&w](const auto& p) { w.string(p.native()); });
  w.key("compat_score").integer(r.compat_score);
  w.key("is_convertible").boolean(r.is_convertible);
  w.key("content_type").string(r.content_type);
  w.key("compat_summary").string(r.compat_summary);
  w.end_object();
}

void write_json(JsonWriter& w, const PreviewFrame& f) {
  w.begin_object();
  w.key("width").integer(f.width);
  w.key("height").integer(f.height);
  w.key("frame").integer(f.frame);
  w.key("rgba").bytes(f.rgba);
  w.end_object();
}

void write_json(JsonWriter& w, const AppSettings& s) {
  auto path = [&w](const std::filesystem::path& p) { w.path(p); };
  w.begin_object();
  w.key("output_dir").path(s.output_dir);
  w.key("default_format").wire(s.default_format);
  w.key("default_quality").integer(s.default_quality);
  w.key("max_concurrent_jobs").integer(s.max_concurrent_jobs);
  w.key("ffmpeg_path").optional(s.ffmpeg_path, path);
  w.key("recent_files");
  w.begin_array();
  for (const auto& p : s.recent_files) w.path(p);
  w.end_array();
  w.key("last_import_dir").optional(s.last_import_dir, path);
  w.end_object();
}

JsonText convert_settings_to_json(const ConvertSettings& s) { return to_text(s); }
JsonText swf_info_to_json(const SwfInfo& i) { return to_text(i); }
JsonText swf_infos_to_json(std::span<const SwfInfo> infos) { return list_to_text(infos); }
JsonText job_to_json(const Job& j) { return to_text(j); }
JsonText job_summaries_to_json(std::span<const JobSummary> rows) { return list_to_text(rows); }
JsonText preview_frame_to_json(const PreviewFrame& f) { return to_text(f); }
JsonText settings_to_pretty_json(const AppSettings& s) { return to_text(s, JsonWriter::Style::Pretty); }
JsonText settings_to_json(const AppSettings& s) { return to_text(s); }

std::string job_status_to_json(JobStatus status) {
  JsonWriter w;
  w.wire(status);
  return *std::move(w).finish();
}

}  // namespace kestrel
