/*
 * Finds which hardware encoders work by asking FFmpeg for its encoder list, then running a
 * one-frame test encode for listed names whose device is present. Results are stored through the
 * member pointers of the family tables, so the same loop serves H.264 and HEVC. HardwareEncoders
 * runs this once and keeps the answer, while the broken marks live in separate atomics. Neither
 * changes the other, so a capability can stay true while its vendor is marked broken.
 */
#include "engine/media/hardware_encoders.h"

#include "base/log.h"
#include "base/utf8.h"
#include "model/app_error.h"
#include "platform/process.h"

#include <string>
#include <vector>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kEncoder;

// "30 s", or "200 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds d) {
  // 1500 ms stays "1500 ms" instead of being cut to 1 s.
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Used only after vendor_device_present said no, which it never does for Amf, so two texts are
// enough.
std::string_view node_name(HardwareVendor vendor) {
  return vendor == HardwareVendor::Nvenc ? "NVIDIA device node" : "render node";
}

// Stops at the first encoder that passes, so a false flag for a later vendor can also mean it was
// not tried. Each probe has its own time limit: at 30 s, three that hang take about 90 s.
void detect_family(const std::string& listing, const std::filesystem::path& ffmpeg_path,
                   const std::array<HardwareEncoderInfo, 3>& family, const platform::DeviceNodes& nodes,
                   std::chrono::milliseconds time_limit, EncoderCapabilities& caps) {
  for (const auto& c : family) {
    // A plain substring match is enough here, because the probe decides whether the encoder is
    // usable.
    if (listing.find(c.name) == std::string::npos) continue;
    if (!vendor_device_present(c.vendor, nodes)) {
      log::debug(kTarget, "[Encoder] {} probe skipped: no {}", c.name, node_name(c.vendor));
      continue;
    }
    if (probe_encoder(ffmpeg_path, c.name, time_limit)) {
      // The table row picks the field: the h264_qsv row sets caps.h264_qsv.
      caps.*c.capability = true;
      return;
    }
  }
}

}  // namespace

// Software encoders such as libx264 match nothing and give nullopt.
std::optional<HardwareVendor> vendor_of(std::string_view encoder_name) {
  if (encoder_name.find("nvenc") != std::string_view::npos) return HardwareVendor::Nvenc;
  if (encoder_name.find("qsv") != std::string_view::npos) return HardwareVendor::Qsv;
  if (encoder_name.find("amf") != std::string_view::npos) return HardwareVendor::Amf;
  return std::nullopt;
}

bool is_broken(const VendorMarks& marks, HardwareVendor vendor) {
  switch (vendor) {
    case HardwareVendor::Nvenc: return marks.nvenc_broken;
    case HardwareVendor::Qsv: return marks.qsv_broken;
    case HardwareVendor::Amf: return marks.amf_broken;
  }
  return false;
}

bool vendor_device_present(HardwareVendor vendor, const platform::DeviceNodes& nodes) {
  switch (vendor) {
    case HardwareVendor::Nvenc: return nodes.nvidia;
    case HardwareVendor::Qsv: return nodes.render;
    case HardwareVendor::Amf: return true;
  }
  // Reached only by a value outside the enumerators; it counts as present.
  return true;
}

bool probe_encoder(const std::filesystem::path& ffmpeg_path, std::string_view encoder_name,
                   std::chrono::milliseconds time_limit) {
  // The source lasts 0.04 s, one frame at the filter's default 25 fps, and -frames:v 1 caps the
  // output at one as well. Standard error is captured because it supplies the reason logged on
  // failure.
  platform::Command command{ffmpeg_path.string(),
                            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "color=c=black:s=256x256:d=0.04", "-frames:v", "1", "-c:v", std::string(encoder_name)},
                            platform::Stdio::Null,
                            platform::Stdio::Null,
                            platform::Stdio::Capture};
  // The -gpu option belongs to the nvenc encoders, so only they get it; 0 ties the probe to the
  // first GPU.
  if (encoder_name.find("nvenc") != std::string_view::npos) {
    command.args.insert(command.args.end(), {"-gpu", "0"});
  }
  // The output comes last because FFmpeg applies options to the next file named after them.
  command.args.insert(command.args.end(), {"-f", "null", "-"});

  auto out = platform::run(command, time_limit);
  if (!out) {
    log::debug(kTarget, "[Encoder] {} probe error: {}", encoder_name, os_error_text(out.error()));
    return false;
  }
  // Tested before the exit status, so a stopped child is logged as a timeout and not as an encoder
  // error.
  if (out->timed_out) {
    log::debug(kTarget, "[Encoder] {} probe failed: no answer within {}, stopped", encoder_name,
               limit_text(time_limit));
    return false;
  }
  if (!out->status.success()) {
    log::debug(kTarget, "[Encoder] {} probe failed: {}", encoder_name, trim_ascii_space(utf8_lossy(out->stderr_bytes)));
    return false;
  }
  return true;
}

EncoderCapabilities detect_hardware_encoders(const std::filesystem::path& ffmpeg_path, const VendorMarks& marks,
                                             const platform::DeviceNodes& nodes, std::chrono::milliseconds time_limit) {
  EncoderCapabilities caps;
  auto out = platform::run(platform::Command{ffmpeg_path.string(),
                                             {"-hide_banner", "-encoders"},
                                             platform::Stdio::Null,
                                             platform::Stdio::Capture,
                                             platform::Stdio::Null},
                           time_limit);
  // If the listing could not be run at all, both branches are passed over and every capability
  // stays false.
  if (out && out->timed_out) {
    log::debug(kTarget, "[Encoder] Encoder listing gave no answer within {}, stopped", limit_text(time_limit));
  } else if (out) {
    // The exit code is not looked at: a listed name is a plain substring of the output.
    std::string listing = utf8_lossy(out->stdout_bytes);
    detect_family(listing, ffmpeg_path, kH264HardwareEncoders, nodes, time_limit, caps);
    detect_family(listing, ffmpeg_path, kHevcHardwareEncoders, nodes, time_limit, caps);
  }

  // For the log only: the marks are not applied to the returned caps. At most one H.264 flag is
  // set, so if nvenc passed its probe but is marked broken, the answer is libx264.
  std::string_view automatic = "libx264";
  for (const auto& c : kH264HardwareEncoders) {
    if (caps.*c.capability && !is_broken(marks, c.vendor)) {
      automatic = c.name;
      break;
    }
  }
  log::info(kTarget, "[Encoder] Automatic H.264 encoder: {}", automatic);
  return caps;
}

EncoderCapabilities HardwareEncoders::capabilities(const std::filesystem::path& ffmpeg_path) {
  // If detection throws, the flag stays unset and the next call tries again. After it succeeds
  // capabilities_ is not written again, so the copy below needs no lock.
  std::call_once(detected_, [&] {
    capabilities_ =
        detect_hardware_encoders(ffmpeg_path, marks(), nodes_.value_or(platform::device_nodes()), probe_time_limit_);
  });
  return capabilities_;
}

VendorMarks HardwareEncoders::marks() const {
  // Three separate loads, not one snapshot. Relaxed order is enough because a mark announces no
  // other data.
  return VendorMarks{nvenc_broken_.load(std::memory_order_relaxed), qsv_broken_.load(std::memory_order_relaxed),
                     amf_broken_.load(std::memory_order_relaxed)};
}

void HardwareEncoders::mark_broken(HardwareVendor vendor) {
  switch (vendor) {
    case HardwareVendor::Nvenc: nvenc_broken_.store(true, std::memory_order_relaxed); break;
    case HardwareVendor::Qsv: qsv_broken_.store(true, std::memory_order_relaxed); break;
    case HardwareVendor::Amf: amf_broken_.store(true, std::memory_order_relaxed); break;
  }
}

HardwareEncoders& hardware_encoders() {
  // Built on the first call; the language makes concurrent first calls wait for that.
  static HardwareEncoders state;
  return state;
}

}  // namespace kestrel
