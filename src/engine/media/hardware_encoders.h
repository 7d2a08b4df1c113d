#pragma once
// Hardware H.264 and HEVC encoders: which ones FFmpeg offers and can really run on this machine
// (found out once per process), and the per-vendor marks set when one failed during a
// conversion, so later conversions pass that vendor over.

#include "platform/device_nodes.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrel {

// Within each family at most one is true: the first of nvenc, qsv, amf that FFmpeg lists and
// that passes its probe.
struct EncoderCapabilities {
  bool h264_nvenc = false;
  bool h264_qsv = false;
  bool h264_amf = false;
  bool hevc_nvenc = false;
  bool hevc_qsv = false;
  bool hevc_amf = false;
  bool operator==(const EncoderCapabilities&) const = default;
};

struct VendorMarks {
  bool nvenc_broken = false;
  bool qsv_broken = false;
  bool amf_broken = false;
  bool operator==(const VendorMarks&) const = default;
};

enum class HardwareVendor { Nvenc, Qsv, Amf };

// The hardware encoders of one family in the order they are tried.
struct HardwareEncoderInfo {
  std::string_view name;
  HardwareVendor vendor;
  bool EncoderCapabilities::*capability;
};
inline constexpr std::array<HardwareEncoderInfo, 3> kH264HardwareEncoders = {{
    {"h264_nvenc", HardwareVendor::Nvenc, &EncoderCapabilities::h264_nvenc},
    {"h264_qsv", HardwareVendor::Qsv, &EncoderCapabilities::h264_qsv},
    {"h264_amf", HardwareVendor::Amf, &EncoderCapabilities::h264_amf},
}};
inline constexpr std::array<HardwareEncoderInfo, 3> kHevcHardwareEncoders = {{
    {"hevc_nvenc", HardwareVendor::Nvenc, &EncoderCapabilities::hevc_nvenc},
    {"hevc_qsv", HardwareVendor::Qsv, &EncoderCapabilities::hevc_qsv},
    {"hevc_amf", HardwareVendor::Amf, &EncoderCapabilities::hevc_amf},
}};

// The vendor of an encoder name: the first of "nvenc", "qsv", "amf" it contains.
std::optional<HardwareVendor> vendor_of(std::string_view encoder_name);
bool is_broken(const VendorMarks& marks, HardwareVendor vendor);

// A probe (and the encoder listing) that has not ended after this long is killed and counts
// as unavailable, so a hung driver cannot hold up every conversion.
inline constexpr std::chrono::milliseconds kProbeTimeLimit = std::chrono::seconds(30);

// True when FFmpeg can encode one black 256x256 frame with the encoder to its null output.
bool probe_encoder(const std::filesystem::path& ffmpeg_path, std::string_view encoder_name,
                   std::chrono::milliseconds time_limit = kProbeTimeLimit);

// Whether a vendor's encoders can run at all with these device nodes: nvenc needs an NVIDIA
// node, qsv a render node. AMF is always tried.
bool vendor_device_present(HardwareVendor vendor, const platform::DeviceNodes& nodes);

// Lists FFmpeg's encoders and probes the listed hardware ones, family by family, passing over a
// vendor whose device node is absent; logs the automatic H.264 choice (taking `marks` into
// account). Never fails: a failure reads as "not available".
EncoderCapabilities detect_hardware_encoders(const std::filesystem::path& ffmpeg_path, const VendorMarks& marks,
                                             const platform::DeviceNodes& nodes,
                                             std::chrono::milliseconds time_limit = kProbeTimeLimit);

// Detected capabilities and vendor marks. The program uses one for the whole process
// (`hardware_encoders()`); tests make their own.
class HardwareEncoders {
 public:
  // Without `nodes`, the machine's own device nodes are looked up when detection runs.
  explicit HardwareEncoders(std::chrono::milliseconds probe_time_limit = kProbeTimeLimit,
                            std::optional<platform::DeviceNodes> nodes = std::nullopt)
      : probe_time_limit_(probe_time_limit), nodes_(nodes) {}

  // The first call detects with its path and keeps the result; every later call returns that
  // result, whatever path it is given. Concurrent first callers wait for the one detection.
  EncoderCapabilities capabilities(const std::filesystem::path& ffmpeg_path);
  // Detection takes these device nodes instead of the machine's own. Only before the first
  // detection: it lets a test stand in for a machine with the vendors' devices.
  void use_device_nodes(const platform::DeviceNodes& nodes) { nodes_ = nodes; }
  // Marks are only ever set, never cleared; they are read and written without a lock.
  VendorMarks marks() const;
  void mark_broken(HardwareVendor vendor);

 private:
  std::chrono::milliseconds probe_time_limit_;
  std::optional<platform::DeviceNodes> nodes_;
  std::once_flag detected_;
  EncoderCapabilities capabilities_;
  std::atomic<bool> nvenc_broken_{false};
  std::atomic<bool> qsv_broken_{false};
  std::atomic<bool> amf_broken_{false};
};

// The process-wide state.
HardwareEncoders& hardware_encoders();
inline EncoderCapabilities encoder_capabilities(const std::filesystem::path& ffmpeg_path) {
  return hardware_encoders().capabilities(ffmpeg_path);
}
inline VendorMarks vendor_marks() { return hardware_encoders().marks(); }
inline void mark_vendor_broken(HardwareVendor vendor) { hardware_encoders().mark_broken(vendor); }

}  // namespace kestrel
