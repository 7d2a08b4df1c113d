/*
 * Checks the model's plain records: enum wire names, the defaults of new settings, the summary row
 * built from a job, and the application defaults that depend on the environment. The tests mostly
 * build a record and compare its fields directly. The last one first points HOME and
 * XDG_CONFIG_HOME into a temporary folder, because the default output folder is looked up anew on
 * each call and changes as user-dirs.dirs is rewritten.
 */
#include "model/app_settings.h"
#include "model/convert_settings.h"
#include "model/job.h"
#include "support/env.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrel {
namespace {

// The position in `expected` is cast to the enum, so the list must follow enumerator values
// counting up from 0 without gaps: "mov" at position 3 must belong to the value 3.
template <class E>
void expect_wire_names_round_trip(std::initializer_list<std::string_view> expected) {
  // Comparing the sizes first catches a wire name that the list lacks, which the loop alone would
  // pass over.
  ASSERT_EQ(wire_names<E>().size(), expected.size());
  std::size_t i = 0;
  for (auto name : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wire_name(static_cast<E>(i)), name);
    EXPECT_EQ(from_wire_name<E>(name), static_cast<E>(i));
    ++i;
  }
}

TEST(Records, WireNamesInDeclarationOrder) {
  expect_wire_names_round_trip<OutputFormat>({"mp4", "avi", "avi_alpha", "mov", "flv", "wmv", "mkv", "gif", "png_seq",
                                              "bmp_seq", "jpg_seq", "tiff_seq", "mp3", "wav", "mpeg", "3gp"});
  expect_wire_names_round_trip<VideoCodec>({"h264", "hevc", "vp9", "prores", "xvid"});
  expect_wire_names_round_trip<WatermarkPosition>({"top_left", "top_right", "bottom_left", "bottom_right", "center"});
  expect_wire_names_round_trip<JobStatus>({"Pending", "Running", "Paused", "Completed", "Failed", "Cancelled"});
  // The round trip ties texts to numbers only. These two lines tie enumerators to numbers as well.
  EXPECT_EQ(static_cast<int>(OutputFormat::PngSeq), 8);
  EXPECT_EQ(static_cast<int>(OutputFormat::Wav), 13);
  // Exact names only.
  EXPECT_EQ(from_wire_name<OutputFormat>("MP4"), std::nullopt);
  EXPECT_EQ(from_wire_name<OutputFormat>(" mp4"), std::nullopt);
  EXPECT_EQ(from_wire_name<JobStatus>("pending"), std::nullopt);
}

TEST(Records, NewJobDefaultsAndCropDebugText) {
  ConvertSettings s;
  EXPECT_EQ(s.output_format, OutputFormat::Mp4);
  EXPECT_EQ(s.quality, 80);
  EXPECT_FALSE(s.alpha_channel);
  EXPECT_FALSE(s.export_audio_sidecar);
  EXPECT_FALSE(s.video_codec || s.width || s.height || s.fps || s.start_frame || s.end_frame || s.watermark || s.crop ||
               s.output_dir || s.background_color || s.text_watermark);
  TextWatermarkConfig text;
  EXPECT_EQ(text.color, "#FF3333");
  EXPECT_EQ(text.outline_color, "#FFFFFF");

  EXPECT_EQ(crop_debug_text(std::nullopt), "None");
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so a height printed as a signed
  // int would come out negative.
  EXPECT_EQ(crop_debug_text(CropConfig{1, 2, 300, 4000000000u}),
            "Some(CropConfig { x: 1, y: 2, width: 300, height: 4000000000 })");
}

TEST(Records, SummaryShowsOutputAndFullProgressOnlyWhenCompleted) {
  Job job;
  job.id = "j1";
  job.swf_info.file_name = "a.swf";
  job.swf_info.fps = 24.0;
  job.output_path = "/out/a.mp4";
  // Short of 100 on purpose: the completed row must show 100 whatever the job holds, while the
  // failed row passes 99 on.
  job.progress = 99;
  job.status = JobStatus::Completed;
  JobSummary row = summarize(job);
  EXPECT_EQ(row.job_id, "j1");
  EXPECT_EQ(row.file_name, "a.swf");
  EXPECT_EQ(row.progress, 100u);
  EXPECT_EQ(row.output_path, std::filesystem::path("/out/a.mp4"));

  // The job keeps its output_path, so the empty path in the new row follows from the status alone.
  job.status = JobStatus::Failed;
  job.error = "Encoder error: x";
  row = summarize(job);
  EXPECT_EQ(row.progress, 99u);
  EXPECT_EQ(row.output_path, std::nullopt);
  EXPECT_EQ(row.error, "Encoder error: x");
}

TEST(Records, AppSettingsDefaultsFollowKnownFolders) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  std::filesystem::create_directories(dir.path() / "cfg");

  // No user-dirs.dirs: the home folder, never a folder relative to where the program started.
  AppSettings s = AppSettings::defaults();
  EXPECT_EQ(s.output_dir, dir.path() / "TarnwickSWFConverter");
  EXPECT_EQ(s.default_format, OutputFormat::Mp4);
  EXPECT_EQ(s.default_quality, 80);
  EXPECT_EQ(s.max_concurrent_jobs, 1u);
  EXPECT_EQ(s.ffmpeg_path, std::nullopt);
  EXPECT_TRUE(s.recent_files.empty());
  EXPECT_EQ(s.last_import_dir, std::nullopt);

  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // defaults() reads it.
  std::ofstream(dir.path() / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(AppSettings::defaults().output_dir, dir.path() / "Docs" / "TarnwickSWFConverter");
  // Opening the file again truncates it, so both entries are written; Videos then wins over
  // Documents.
  std::ofstream(dir.path() / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                                          "XDG_VIDEOS_DIR=\"$HOME/Vids\"\n";
  EXPECT_EQ(AppSettings::defaults().output_dir, dir.path() / "Vids" / "TarnwickSWFConverter");
  EXPECT_EQ(settings_path(), dir.path() / "cfg" / "kestrel" / "kestrel.json");
}

}  // namespace
}  // namespace kestrel
