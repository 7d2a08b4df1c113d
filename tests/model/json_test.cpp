/*
 * Pins down the JSON that convert settings, jobs, preview frames and app settings are written as,
 * and the rules by which both kinds of settings are read. Most reads go through json::parse and
 * then a reader that returns either the value or an error text naming the field; the readers
 * ending in _from_text take the raw text themselves. Written text is compared with literal
 * strings, so field order, nulls, number spelling and escapes all count. Some tests also read the
 * written text back, to show that nothing was lost on the way.
 */
#include "model/json.h"

#include "model/record_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <span>

namespace kestrel {
namespace {

using nlohmann::json;

// The three fields the object form cannot do without. The braces are left off so that a test can
// append keys of its own before closing the object.
const char* kMinimal = R"("output_format":"gif","quality":90,"alpha_channel":false)";

// json::parse throws on malformed text, so an error returned from here comes from the settings
// reader and not from the JSON syntax.
std::expected<ConvertSettings, std::string> read_settings(const std::string& text) {
  return convert_settings_from_json(json::parse(text));
}

TEST(ConvertSettingsJson, ReadsMinimalObjectWithDefaults) {
  // The key the settings do not know is skipped together with its nested value, not reported as an
  // error.
  auto s = read_settings(std::string("{") + kMinimal + R"(,"frontendOnlyFlag":{"x":[1,2]}})");
  ASSERT_TRUE(s) << s.error();
  // Starting from a default object makes the comparison cover the fields the text leaves out: they
  // must keep their defaults.
  ConvertSettings expected;
  expected.output_format = OutputFormat::Gif;
  expected.quality = 90;
  EXPECT_EQ(*s, expected);
}

// Integers are judged by how they are written as well as by range: 80.0 and 1e2 are refused for
// quality although both values fit 0 to 255, while fps, a floating-point field, accepts the
// integer 30. An enum may be a string or an object with one key whose value is null, so
// {"mp4":null} reads and {"mp4":1} fails at `output_format.mp4`. Inside a nested object, the keys
// present are checked before missing ones: a watermark with the position "middle" and no image
// path is refused for its position.
TEST(ConvertSettingsJson, FieldRules) {
  struct Row {
    std::string extra;  // keys added to the minimal object (a later key replaces the earlier one)
    std::string error;  // expected error text; empty when the read succeeds
  } rows[] = {
      {R"("quality":255)", ""},
      {R"("quality":0)", ""},
      {R"("quality":80.0)", "field `quality`: expected an integer from 0 to 255, found 80.0"},
      {R"("quality":-1)", "field `quality`: expected an integer from 0 to 255, found -1"},
      {R"("quality":256)", "field `quality`: expected an integer from 0 to 255, found 256"},
      {R"("quality":1e2)", "field `quality`: expected an integer from 0 to 255, found 100.0"},
      {R"("quality":null)", "field `quality`: expected an integer from 0 to 255, found null"},
      {R"("width":4294967295)", ""},
      {R"("width":4294967296)", "field `width`: expected an integer from 0 to 4294967295, found 4294967296"},
      {R"("width":640.5)", "field `width`: expected an integer from 0 to 4294967295, found 640.5"},
      {R"("width":"640")", "field `width`: expected an integer from 0 to 4294967295, found \"640\""},
      {R"("fps":30)", ""},
      {R"("fps":"30")", "field `fps`: expected a number, found \"30\""},
      {R"("output_format":"MP4")",
       "field `output_format`: unknown variant \"MP4\", expected one of `mp4`, `avi`, `avi_alpha`, `mov`, `flv`, "
       "`wmv`, `mkv`, `gif`, `png_seq`, `bmp_seq`, `jpg_seq`, `tiff_seq`, `mp3`, `wav`, `mpeg`, `3gp`"},
      {R"("output_format":{"mp4":null})", ""},
      {R"("output_format":{"3gp":null})", ""},
      {R"("output_format":{"mp4":1})", "field `output_format.mp4`: expected null, found 1"},
      {R"("output_format":{"mp4":null,"avi":null})", "field `output_format`: expected a string holding one of"},
      {R"("output_format":3)", "field `output_format`: expected a string holding one of `mp4`,"},
      {R"("video_codec":"x264")",
       "field `video_codec`: unknown variant \"x264\", expected one of `h264`, `hevc`, "
       "`vp9`, `prores`, `xvid`"},
      {R"("alpha_channel":null)", "field `alpha_channel`: expected true or false, found null"},
      {R"("alpha_channel":1)", "field `alpha_channel`: expected true or false, found 1"},
      {R"("export_audio_sidecar":null)", "field `export_audio_sidecar`: expected true or false, found null"},
      {R"("background_color":7)", "field `background_color`: expected a string, found 7"},
      {R"("output_dir":false)", "field `output_dir`: expected a path string, found false"},
      {R"("watermark":{"image_path":null,"position":"center","opacity":1,"scale":1})",
       "field `watermark.image_path`: expected a path string, found null"},
      {R"("watermark":{"position":"middle"})",
       "field `watermark.position`: unknown variant \"middle\", expected one of `top_left`, `top_right`, "
       "`bottom_left`, `bottom_right`, `center`"},
      {R"("watermark":{"position":"center","opacity":1})", "missing field `watermark.image_path`"},
      {R"("watermark":"logo.png")", "field `watermark`: expected struct WatermarkConfig, found \"logo.png\""},
      {R"("crop":[1,2,3])", "field `crop`: invalid length 3, expected struct CropConfig with 4 elements"},
      {R"("crop":[1,2,3,4,5])", "field `crop`: invalid length 5, expected struct CropConfig with at most 4 elements"},
      {R"("crop":{"x":1,"y":2,"width":3})", "missing field `crop.height`"},
      {R"("text_watermark":{"text":"hi","position":"center","opacity":0.5,"font_size":12,"color":null})",
       "field `text_watermark.color`: expected a string, found null"},
      // Keys are visited in ascending order: "crop" fails before "quality" is looked at.
      {R"("quality":-1,"crop":7)", "field `crop`: expected struct CropConfig, found 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    // The row's keys follow the minimal ones, so for "quality":256 the parsed object holds one
    // quality, 256, with the other two required fields still in place. Only the rule under test
    // can then fail.
    auto s = read_settings(std::string("{") + kMinimal + "," + row.extra + "}");
    if (row.error.empty()) {
      EXPECT_TRUE(s) << s.error();
    } else {
      // ASSERT ends the test at the first row that reads but should not, because error() must not
      // be called on an expected that holds a value.
      ASSERT_FALSE(s);
      // Only the start is compared: some rows stop before the long list of variants that ends the
      // message.
      EXPECT_TRUE(s.error().starts_with(row.error)) << s.error();
    }
  }
}

// The row with fps "x" also lacks quality and alpha_channel, yet its error is about fps: the keys
// present are read first. When several fields are missing, one is named, by field order: an object
// with only alpha_channel reports output_format, not quality. A value that is no object at all is
// reported without a field name.
TEST(ConvertSettingsJson, MissingFieldsReportedInOrderAfterAllKeysRead) {
  struct Row {
    std::string text, error;
  } rows[] = {
      {R"({})", "missing field `output_format`"},
      {R"({"output_format":"mp4"})", "missing field `quality`"},
      {R"({"output_format":"mp4","quality":1})", "missing field `alpha_channel`"},
      {R"({"alpha_channel":true})", "missing field `output_format`"},
      {R"({"output_format":"mp4","fps":"x"})", "field `fps`: expected a number, found \"x\""},
      {R"("mp4")", "expected struct ConvertSettings, found \"mp4\""},
      {R"(null)", "expected struct ConvertSettings, found null"},
      {R"(12)", "expected struct ConvertSettings, found 12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto s = read_settings(row.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

// The object mixes the accepted forms: the codec is a one-key object, the crop an array in the
// order x, y, width, height, and the text watermark's opacity an integer read into a float.
TEST(ConvertSettingsJson, ReadsValuesAndArrayForm) {
  auto s = read_settings(R"({"output_format":"png_seq","quality":255,"alpha_channel":true,"fps":30,
      "video_codec":{"hevc":null},"width":640,"height":null,"start_frame":3,"end_frame":9,
      "watermark":{"image_path":"/w/logo.png","position":"bottom_right","opacity":1.5,"scale":0.8},
      "crop":[1,2,3,4],"output_dir":"/out","background_color":"#000000","export_audio_sidecar":true,
      "text_watermark":{"text":"hi","position":"top_left","opacity":1,"font_size":24}})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->fps, 30.0);
  EXPECT_EQ(s->video_codec, VideoCodec::Hevc);
  EXPECT_EQ(s->width, 640u);
  // A null for an optional field reads the same as leaving the field out.
  EXPECT_EQ(s->height, std::nullopt);
  EXPECT_EQ(s->watermark->opacity, 1.5f);
  // The expected value needs the f suffix: 0.8 as a double differs from 0.8 narrowed to float, and
  // the field holds the float.
  EXPECT_EQ(s->watermark->scale, 0.8f);
  EXPECT_EQ(s->crop, (CropConfig{1, 2, 3, 4}));
  // The text gives neither colour, so both come from the defaults. That holds only for absent
  // keys: FieldRules shows that a null colour is refused.
  EXPECT_EQ(s->text_watermark->color, "#FF3333");
  EXPECT_EQ(s->text_watermark->outline_color, "#FFFFFF");
  EXPECT_EQ(s->text_watermark->opacity, 1.0f);

  // Twelve leading fields are required in the array form; up to fifteen are accepted.
  const std::string twelve = R"(["mp4",null,null,null,null,80,null,null,null,null,false,null)";
  // The array text is left open so that each case can add its own tail. Here the last three fields
  // are absent and the given values equal the defaults, hence the comparison with an untouched
  // object.
  auto a = read_settings(twelve + "]");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, ConvertSettings{});
  // Elements 13 to 15 are the background colour, the sidecar flag and the text watermark, itself
  // in array form. Its five elements end with the colour, so the outline colour alone falls back
  // to its default.
  auto b = read_settings(twelve + R"(,"#112233",true,["t","center",0.5,10,"#000000"]])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->background_color, "#112233");
  EXPECT_TRUE(b->export_audio_sidecar);
  EXPECT_EQ(b->text_watermark->color, "#000000");
  EXPECT_EQ(b->text_watermark->outline_color, "#FFFFFF");
  // With eleven elements output_dir is absent, and that is refused even though null would do for
  // it. The message names the full length, 15, not the twelve that would be enough.
  auto short_form = read_settings(R"(["mp4",null,null,null,null,80,null,null,null,null,false])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(), "invalid length 11, expected struct ConvertSettings with 15 elements");
  // Twelve elements and four more make 16. A surplus element is an error, unlike an unknown key in
  // the object form.
  auto long_form = read_settings(twelve + ",null,false,null,1]");
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error(), "invalid length 16, expected struct ConvertSettings with at most 15 elements");
  // Elements are matched by position, but the error still names the field: the sixth one is
  // quality.
  auto bad_element = read_settings(R"(["mp4",null,null,null,null,80.5,null,null,null,null,false,null])");
  ASSERT_FALSE(bad_element);
  EXPECT_EQ(bad_element.error(), "field `quality`: expected an integer from 0 to 255, found 80.5");
}

TEST(ConvertSettingsJson, WritesEveryFieldInOrderWithNullsAndFloatSpelling) {
  // Unset fields are written as null rather than left out, so the object has the same 15 keys
  // whatever is set.
  ConvertSettings s;
  EXPECT_EQ(*convert_settings_to_json(s),
            R"({"output_format":"mp4","video_codec":null,"width":null,"height":null,"fps":null,"quality":80,)"
            R"("start_frame":null,"end_frame":null,"watermark":null,"crop":null,"alpha_channel":false,)"
            R"("output_dir":null,"background_color":null,"export_audio_sidecar":false,"text_watermark":null})");

  s.output_format = OutputFormat::ThreeGp;
  s.video_codec = VideoCodec::Prores;
  s.width = 640;
  // The largest 32-bit unsigned value: passing it through a signed 32-bit integer on the way out
  // would change it.
  s.height = 4294967295u;
  s.fps = 30.0;
  // Zero is a set value here and must come out as 0, not as null.
  s.start_frame = 0;
  s.end_frame = 12;
  // The nearest float to 0.8 is about 0.800000012 when widened to double. The expected text has
  // 0.8, so the number must be spelled at float precision. The path adds a backslash and quotes to
  // escape.
  s.watermark = WatermarkConfig{"C:\\logo \"x\".png", WatermarkPosition::Center, 1.5f, 0.8f};
  s.crop = CropConfig{0, 1, 2, 3};
  s.output_dir = "/out/\xE4\xB8\xAD";
  s.background_color = "#FFFFFF";
  s.text_watermark = TextWatermarkConfig{"a\nb", WatermarkPosition::BottomLeft, 0.1f, 24, "#000000", "#111111"};
  const std::string text = *convert_settings_to_json(s);
  EXPECT_EQ(text,
            R"({"output_format":"3gp","video_codec":"prores","width":640,"height":4294967295,"fps":30.0,"quality":80,)"
            R"("start_frame":0,"end_frame":12,"watermark":{"image_path":"C:\\logo \"x\".png","position":"center",)"
            R"("opacity":1.5,"scale":0.8},"crop":{"x":0,"y":1,"width":2,"height":3},"alpha_channel":false,)"
            "\"output_dir\":\"/out/\xE4\xB8\xAD\",\"background_color\":\"#FFFFFF\",\"export_audio_sidecar\":false,"
            R"("text_watermark":{"text":"a\nb","position":"bottom_left","opacity":0.1,"font_size":24,)"
            R"("color":"#000000","outline_color":"#111111"}})");
  // The short spellings must lose nothing: 0.1 is parsed as a double and has to narrow to the same
  // float that was written.
  auto back = convert_settings_from_json(json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// Whole numbers keep their ".0" and negative zero its sign. JSON has no spelling for NaN or
// infinity, so both become null.
TEST(ConvertSettingsJson, FloatSpelling) {
  struct Row {
    double fps;
    const char* text;
  } rows[] = {
      {30.0, "30.0"},
      {29.97, "29.97"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ConvertSettings s;
    s.fps = row.fps;
    const std::string text = *convert_settings_to_json(s);
    // The key in front and the comma behind enclose the number, so a longer spelling such as
    // 29.970000000000001 does not pass for 29.97.
    EXPECT_NE(text.find(std::string("\"fps\":") + row.text + ","), std::string::npos) << text;
    // NaN and infinity cannot make the round trip: their null reads back as an unset fps.
    if (std::isfinite(row.fps)) {
      EXPECT_EQ(convert_settings_from_json(json::parse(text))->fps, row.fps);
    }
  }
}

TEST(RecordJson, SettingsPathThatIsNotUtf8FailsTheWholeTextWhileAJobShowsItsPathsLossily) {
  // A folder of the settings is read back as a path: it cannot be written lossily.
  ConvertSettings s;
  // The byte FF does not occur in UTF-8, so a replacement character in its place would name a
  // different folder when read back.
  s.output_dir = "/out/\xFF";
  EXPECT_EQ(convert_settings_to_json(s).error(), "path contains invalid UTF-8 characters");
  // A job's movie and output paths are only shown: they are written as texts are.
  Job job;
  job.swf_info.file_path = "/in/bad\xFF.swf";
  // C3 opens a two-byte character whose second byte is absent. Like the FF above, it becomes one
  // U+FFFD, the bytes EF BF BD.
  job.output_path = "bad\xC3";
  job.error = "bad\xC3";
  // value() throws if the job was refused, so a strict treatment of these paths fails the test at
  // this point.
  const std::string text = job_to_json(job).value();
  EXPECT_NE(text.find("\"file_path\":\"/in/bad\xEF\xBF\xBD.swf\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"output_path\":\"bad\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\":\"bad\xEF\xBF\xBD\""), std::string::npos) << text;
  // The summary row has an output path of its own, which must follow the same lossy rule as the
  // full job.
  JobSummary row;
  row.output_path = "bad\xC3";
  EXPECT_NE(job_summaries_to_json(std::span(&row, 1))->find("\"output_path\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

// A job whose analysis failed. Status, progress, error and times are left at their defaults, which
// the job test expects as "Pending", 0 and nulls.
Job sample_job() {
  Job job;
  job.id = "3f1c2a4e-0000-4000-8000-000000000001";
  // The fields are filled by position, and the first one copies job.id, so the id must be set
  // before this line. The numbers agree with each other: 240 frames at 24 fps last 10 seconds.
  job.swf_info = SwfInfo{job.id, "movies/a.swf", "a.swf", 1234, 550, 400, 24.0, 240, 10, true, 10.0};
  job.settings = ConvertSettings{};
  job.output_path = "/out/a.mp4";
  job.total_frames = 240;
  job.compat_score = 0;
  job.is_convertible = false;
  job.content_type = "Unknown";
  job.compat_summary = "Analysis failed: x";
  return job;
}

TEST(JobJson, JobObjectInFieldOrder) {
  Job job = sample_job();
  // The settings part comes from the settings writer, so this literal holds only the job's own
  // keys and their order. A change to the settings' fields is caught in the ConvertSettingsJson
  // tests.
  EXPECT_EQ(*job_to_json(job),
            R"({"id":"3f1c2a4e-0000-4000-8000-000000000001","swf_info":{"id":"3f1c2a4e-0000-4000-8000-000000000001",)"
            R"("file_path":"movies/a.swf","file_name":"a.swf","file_size":1234,"width":550,"height":400,"fps":24.0,)"
            R"("total_frames":240,"version":10,"has_audio":true,"duration_secs":10.0},"settings":)" +
                *convert_settings_to_json(job.settings) +
                R"(,"output_path":"/out/a.mp4","status":"Pending","progress":0,"current_frame":0,"total_frames":240,)"
                R"("error":null,"started_at":null,"completed_at":null,"compat_score":0,"is_convertible":false,)"
                R"("content_type":"Unknown","compat_summary":"Analysis failed: x"})");
  // A status on its own is a whole JSON text, so the quotes belong to the result.
  EXPECT_EQ(job_status_to_json(JobStatus::Cancelled), R"("Cancelled")");
}

TEST(JobJson, SummaryRowsAsArray) {
  EXPECT_EQ(*job_summaries_to_json({}), "[]");
  // The failed job still has /out/a.mp4 as its output path, but its row must show null there. Its
  // start time has no key in the row.
  Job failed = sample_job();
  failed.status = JobStatus::Failed;
  failed.error = "Encoder error: boom";
  failed.started_at = "2026-01-02T03:04:05+00:00";
  Job done = sample_job();
  done.status = JobStatus::Completed;
  // The completed job was left at 99, yet its row must show 100. Its output path is shown, unlike
  // that of the failed job.
  done.progress = 99;
  done.swf_info.fps = std::numeric_limits<double>::quiet_NaN();
  std::vector<JobSummary> rows = {summarize(failed), summarize(done)};
  // Both rows end in the same four analysis fields, since both come from sample_job().
  const std::string row_tail =
      R"("compat_score":0,"is_convertible":false,"content_type":"Unknown","compat_summary":"Analysis failed: x"})";
  EXPECT_EQ(*job_summaries_to_json(rows),
            R"([{"job_id":"3f1c2a4e-0000-4000-8000-000000000001","file_name":"a.swf","file_size":1234,"width":550,)"
            R"("height":400,"fps":24.0,"status":"Failed","progress":0,"current_frame":0,"total_frames":240,)"
            R"("error":"Encoder error: boom","output_path":null,)" +
                row_tail +
                R"(,{"job_id":"3f1c2a4e-0000-4000-8000-000000000001","file_name":"a.swf","file_size":1234,)"
                R"("width":550,"height":400,"fps":null,"status":"Completed","progress":100,"current_frame":0,)"
                R"("total_frames":240,"error":null,"output_path":"/out/a.mp4",)" +
                row_tail + "]");
}

TEST(JobJson, PreviewFrameBytes) {
  // 2 x 1 pixels at four bytes each make eight values, with one, two and three digits among them.
  PreviewFrame frame{2, 1, 7, {0, 9, 10, 99, 100, 255, 1, 200}};
  EXPECT_EQ(*preview_frame_to_json(frame), R"({"width":2,"height":1,"frame":7,"rgba":[0,9,10,99,100,255,1,200]})");
  EXPECT_EQ(*preview_frame_to_json(PreviewFrame{}), R"({"width":0,"height":0,"frame":0,"rgba":[]})");
  // Every byte value, each at every offset of a text that grows by 2 to 4 characters per value.
  PreviewFrame all{16, 16, 0, {}};
  // Four rounds of 256 values fill the 16 x 16 x 4 = 1024 bytes. Odd rounds count down from 255,
  // so a value gets neighbours of other lengths than in the even rounds.
  for (int round = 0; round < 4; ++round) {
    for (int v = 0; v < 256; ++v) all.rgba.push_back(static_cast<std::uint8_t>(round % 2 ? 255 - v : v));
  }
  // Parsing the text back and comparing the bytes replaces a literal of 1024 numbers.
  EXPECT_EQ(nlohmann::json::parse(*preview_frame_to_json(all))["rgba"].get<std::vector<std::uint8_t>>(), all.rgba);
  // The pretty style also applies to bytes: one value to a line, indented by two spaces. The
  // writer is moved from to finish it and is not used afterwards.
  JsonWriter pretty(JsonWriter::Style::Pretty);
  pretty.bytes(std::vector<std::uint8_t>{7, 255});
  EXPECT_EQ(*std::move(pretty).finish(), "[\n  7,\n  255\n]");
}

TEST(AppSettingsJson, ReadingRules) {
  // Both numbers are zero on purpose: the reader accepts them as they stand and sets no higher
  // minimum.
  const std::string full = R"({"output_dir":"/v","default_format":"gif","default_quality":0,"max_concurrent_jobs":0,)"
                           R"("ffmpeg_path":null,"recent_files":["/a.swf","/b.swf"],"last_import_dir":"/in"})";
  auto s = app_settings_from_json(json::parse(full));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->default_format, OutputFormat::Gif);
  EXPECT_EQ(s->max_concurrent_jobs, 0u);
  EXPECT_EQ(s->recent_files, (std::vector<std::filesystem::path>{"/a.swf", "/b.swf"}));
  EXPECT_EQ(s->last_import_dir, std::filesystem::path("/in"));

  // As with the convert settings, the keys present are read before missing ones are reported: the
  // row with only recent_files fails at its second element, index 1, not for output_dir. The
  // number 18446744073709551616 is 2^64, one above the largest 64-bit unsigned value; json::parse
  // turns it into a double, which is why the error shows it as 1.8446744073709552e+19.
  struct Row {
    std::string text, error;
  } rows[] = {
      {R"({"default_format":"mp4"})", "missing field `output_dir`"},
      {R"({"output_dir":"/v","recent_files":[]})", "missing field `default_format`"},
      {R"({"output_dir":"/v","default_format":"mp4","max_concurrent_jobs":1,"recent_files":[]})",
       "missing field `default_quality`"},
      {R"({"output_dir":"/v","default_format":"mp4","default_quality":1,"recent_files":[]})",
       "missing field `max_concurrent_jobs`"},
      {R"({"output_dir":"/v","default_format":"mp4","default_quality":1,"max_concurrent_jobs":1})",
       "missing field `recent_files`"},
      {R"({"recent_files":["/a",3]})", "field `recent_files[1]`: expected a path string, found 3"},
      {R"({"max_concurrent_jobs":18446744073709551616})",
       "field `max_concurrent_jobs`: expected an integer from 0 to 18446744073709551615, found 1.8446744073709552e+19"},
      {R"(["/v","mp4",80,1,null])", "invalid length 5, expected struct AppSettings with 7 elements"},
      {R"(["/v","mp4",80,1,null,[],null,null])",
       "invalid length 8, expected struct AppSettings with at most 7 elements"},
      {R"("x")", "expected struct AppSettings, found \"x\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = app_settings_from_json(json::parse(row.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  // Six elements are enough because only last_import_dir, the seventh, may be left out. The
  // five-element row above lacks recent_files and is refused.
  auto six = app_settings_from_json(json::parse(R"(["/v","mp4",80,1,"/usr/bin/ffmpeg",[]])"));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->ffmpeg_path, std::filesystem::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(six->last_import_dir, std::nullopt);
}

// A repeated key can only be noticed in the raw text: json::parse keeps the last value and drops
// the earlier one without an error.
TEST(AppSettingsJson, TextFormRejectsDuplicateKeysAndTrailingText) {
  const std::string body =
      R"({"output_dir":"/v","default_format":"mp4","default_quality":80,"max_concurrent_jobs":1,"recent_files":[]})";
  // White space may follow the object, but a second object or a stray word may not.
  EXPECT_TRUE(app_settings_from_text(body + " \t\r\n"));
  EXPECT_FALSE(app_settings_from_text(body + body));
  EXPECT_FALSE(app_settings_from_text(body + " x"));
  auto dup = app_settings_from_text(R"({"output_dir":"/v","output_dir":"/w","default_format":"mp4",)"
                                    R"("default_quality":80,"max_concurrent_jobs":1,"recent_files":[]})");
  ASSERT_FALSE(dup);
  // Two different folders for one key are refused by name rather than settled in favour of either.
  EXPECT_EQ(dup.error(), "duplicate field `output_dir`");

  // A format on its own follows the same rules: white space around it is skipped, the string and
  // the one-key object both read, case matters, and a key given twice is refused even with equal
  // values.
  EXPECT_EQ(output_format_from_text(" \n\"wav\""), OutputFormat::Wav);
  EXPECT_EQ(output_format_from_text("{\"tiff_seq\":null}"), OutputFormat::TiffSeq);
  EXPECT_FALSE(output_format_from_text("\"Wav\""));
  EXPECT_FALSE(output_format_from_text("{\"wav\":null,\"wav\":null}"));
}

TEST(AppSettingsJson, CompactAndPrettyForms) {
  AppSettings s;
  s.output_dir = "/home/u/Videos/TarnwickSWFConverter";
  // Only output_dir was set, so the rest of this text also pins the defaults: mp4, quality 80 and
  // one job at a time.
  EXPECT_EQ(*settings_to_json(s),
            R"({"output_dir":"/home/u/Videos/TarnwickSWFConverter","default_format":"mp4","default_quality":80,)"
            R"("max_concurrent_jobs":1,"ffmpeg_path":null,"recent_files":[],"last_import_dir":null})");
  s.recent_files = {"/a.swf", "C:\\b.swf"};
  s.ffmpeg_path = "/opt/ffmpeg";
  // Same keys and order as the compact form, with one entry to a line and no line break at the
  // end. The four backslashes in the literal are two in the JSON and one in the path.
  EXPECT_EQ(*settings_to_pretty_json(s),
            "{\n"
            "  \"output_dir\": \"/home/u/Videos/TarnwickSWFConverter\",\n"
            "  \"default_format\": \"mp4\",\n"
            "  \"default_quality\": 80,\n"
            "  \"max_concurrent_jobs\": 1,\n"
            "  \"ffmpeg_path\": \"/opt/ffmpeg\",\n"
            "  \"recent_files\": [\n"
            "    \"/a.swf\",\n"
            "    \"C:\\\\b.swf\"\n"
            "  ],\n"
            "  \"last_import_dir\": null\n"
            "}");
  // One path that is not UTF-8 in the list fails the whole text; the entry is neither dropped nor
  // replaced.
  s.recent_files.push_back("\xFF");
  EXPECT_EQ(settings_to_json(s).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrel
