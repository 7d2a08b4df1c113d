#pragma once
// A thin GPU layer over Vulkan, shaped for one job: draw solid triangle meshes into an off-screen
// RGBA target and read it back. A `Device` is one adapter's logical device and queue; a `Target`
// is everything made once per output size (the rgba8 colour image, the staging buffer with
// 256-byte row pitch used for readback and upload, the solid-fill pipeline, one growable vertex
// and index buffer, the command buffer and its fence).
//
// Commands are recorded into the target's one command buffer in call order and run when
// `submit` is called, which waits for the fence; so nothing is in flight between calls, and the
// staging buffer and the geometry may be touched freely outside `submit`. Image layout changes
// and the barriers between commands are this layer's business, not the caller's.
//
// Failures are plain texts. Vulkan's headers stay inside this layer's own files (the vulkan_*
// files beside this header, which nothing outside src/platform/gpu includes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel::platform::gpu {

template <class T>
using GpuResult = std::expected<T, std::string>;

// The largest target side this layer makes, whatever the device allows.
inline constexpr std::uint32_t kMaxTargetSide = 8192;

// Bytes from one row to the next in the staging buffer: width × 4 rounded up to 256.
constexpr std::size_t row_pitch(std::uint32_t width) {
  return ((static_cast<std::size_t>(width) + 63) & ~std::size_t{63}) * 4;
}

// Environment variable that lets a CPU-type (software) Vulkan device be chosen: "1" allows it.
inline constexpr const char* kAllowSoftwareEnv = "KESTREL_GPU_ALLOW_SOFTWARE";
bool software_adapter_allowed();

enum class AdapterKind { DiscreteGpu, IntegratedGpu, VirtualGpu, Other, Cpu };

// What adapter choice needs to know of one physical device.
struct AdapterCandidate {
  std::string name;
  AdapterKind kind = AdapterKind::Other;
  bool has_graphics_queue = false;
  // rgba8 unorm usable as a blended colour attachment.
  bool has_rgba8_target = false;
};

// The candidate to use: the first usable one of the best kind, hardware first (discrete,
// integrated, virtual, other); a CPU-type device only when `allow_software`. None when no
// candidate is usable.
std::optional<std::size_t> choose_adapter(std::span<const AdapterCandidate> candidates, bool allow_software);

// The texts of the two creation failures.
inline constexpr std::string_view kNoAdapterText = "No suitable GPU adapter found";
inline constexpr std::string_view kDeviceFailedPrefix = "GPU device creation failed: ";

// One mesh vertex as the pipeline reads it (32 bytes): position in target pixels (origin top
// left, y down), a straight-alpha colour, and texture coordinates that the solid fill ignores.
struct Vertex {
  float x = 0.0f, y = 0.0f;
  float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
  float u = 0.0f, v = 0.0f;
};
static_assert(sizeof(Vertex) == 32);

// Colour of a clear, four channels in 0..1.
using ClearColor = std::array<double, 4>;

// How often this process has asked the Vulkan loader for its adapters. The loader is asked once
// per driver environment (VK_ICD_FILENAMES and its kin) and the answer kept with its instance,
// so every later Device::create only makes a device.
std::size_t adapter_probe_count();

class Device {
 public:
  // Picks an adapter with choose_adapter from the process's one probe and makes its device and
  // queue. Fails with kNoAdapterText when no adapter qualifies (or no Vulkan driver answers),
  // with kDeviceFailedPrefix and the reason when the device cannot be made.
  static GpuResult<Device> create(bool allow_software);

  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;
  ~Device();

  // The adapter's own name, as "llvmpipe (LLVM 15.0.6, 256 bits)".
  const std::string& adapter_name() const;
  AdapterKind adapter_kind() const;

  struct State;

 private:
  explicit Device(std::shared_ptr<State> state);
  // Shared with every Target made from this device, so that the device outlives them.
  std::shared_ptr<State> state_;
  friend class Target;
};

class Target {
 public:
  // Fails for a zero side, a side above kMaxTargetSide or the device's limit, or when the
  // device cannot make the objects.
  static GpuResult<Target> create(const Device& device, std::uint32_t width, std::uint32_t height);

  Target(Target&&) noexcept;
  Target& operator=(Target&&) noexcept;
  // Waits for the device before releasing anything the GPU might still use.
  ~Target();

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::size_t row_pitch() const;

  // The staging buffer: height rows, row_pitch() bytes apart, mapped. read_back fills it; upload
  // copies it into the target.
  std::span<std::uint8_t> staging();
  // Copies the staging rows into `rgba` (width × 4 bytes per row, rows top to bottom), and back.
  // A row whose range would run past the end of either side is left out.
  void copy_rows_out(std::span<std::uint8_t> rgba) const;
  void copy_rows_in(std::span<const std::uint8_t> rgba);

  // Replaces the geometry the draws read; the buffers grow when needed and are otherwise reused.
  // Not while commands are recorded (between the first command and submit). Every index must be
  // below the number of vertices: the caller drops triangles that break this.
  GpuResult<void> set_geometry(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices);

  // Recording. A clear pass, a draw of `index_count` indices from `first_index` of the geometry
  // over the current contents (source-over in straight alpha: colour = src × src.a + dst × (1 −
  // src.a), alpha = src.a + dst.a × (1 − src.a)); a copy of the staging buffer into the target;
  // a copy of the target into the staging buffer. Consecutive clears and draws share one pass.
  void clear(const ClearColor& color);
  void draw(std::uint32_t first_index, std::uint32_t index_count);
  void upload();
  void read_back();

  // Submits what was recorded and waits for the GPU to finish it. After a failure (device lost,
  // a wait that never ends) the target is unusable and every later submit fails.
  GpuResult<void> submit();

  struct State;

 private:
  explicit Target(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrel::platform::gpu
