// The Vulkan layer against the real software device of these machines (lavapipe).

#include "platform/gpu/gpu.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kestrel::platform::gpu {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ChooseAdapter, HardwareFirstSoftwareOnlyWhenAllowed) {
  // The two flags stand for a usable queue and a usable format. One false is enough to rule an
  // adapter out, even a discrete GPU.
  const AdapterCandidate cpu{"llvmpipe", AdapterKind::Cpu, true, true};
  const AdapterCandidate integrated{"igpu", AdapterKind::IntegratedGpu, true, true};
  const AdapterCandidate discrete{"dgpu", AdapterKind::DiscreteGpu, true, true};
  const AdapterCandidate no_queue{"compute only", AdapterKind::DiscreteGpu, false, true};
  const AdapterCandidate no_format{"no rgba8", AdapterKind::DiscreteGpu, true, false};
  struct Row {
    const char* name;
    std::vector<AdapterCandidate> candidates;
    bool allow_software;
    std::optional<std::size_t> expected;
  };
  // The expected value is an index into the row's own list. With no_queue, no_format and
  // integrated, places 0 and 1 drop out and the answer is 2, although integrated ranks below
  // discrete. Equal kinds go to the lower index.
  const Row rows[] = {
      {"nothing", {}, true, std::nullopt},
      {"cpu only, not allowed", {cpu}, false, std::nullopt},
      {"cpu only, allowed", {cpu}, true, 0},
      {"hardware beats an allowed cpu", {cpu, integrated}, true, 1},
      {"discrete beats integrated", {integrated, discrete}, false, 1},
      {"first of equal kinds", {integrated, integrated}, false, 0},
      {"unusable ones are skipped", {no_queue, no_format, integrated}, false, 2},
      {"only unusable ones", {no_queue, no_format}, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_adapter(row.candidates, row.allow_software), row.expected);
  }
}

TEST(SoftwareAdapterAllowed, OnlyTheValueOne) {
  test::ScopedEnv env;
  for (const auto& [value, allowed] :
       {std::pair{"1", true}, {"0", false}, {"", false}, {"yes", false}, {"11", false}}) {
    // The value 11 would pass a test of the first character alone, so the whole text has to be
    // compared.
    SCOPED_TRACE(value);
    env.set(kAllowSoftwareEnv, value);
    EXPECT_EQ(software_adapter_allowed(), allowed);
  }
  env.unset(kAllowSoftwareEnv);
  EXPECT_FALSE(software_adapter_allowed());
}

// A row takes width × 4 bytes, rounded up to a multiple of 256: 64 pixels fill 256 exactly, 65
// need 260 and get 512, and 1921 need 7684 and get 7936.
TEST(RowPitch, RoundsRowsUpTo256Bytes) {
  for (const auto& [width, pitch] :
       {std::pair{1u, 256u}, {63u, 256u}, {64u, 256u}, {65u, 512u}, {100u, 512u}, {1921u, 7936u}}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(row_pitch(width), pitch);
  }
}

TEST(GpuDevice, WithoutADriverThereIsNoAdapter) {
  test::ScopedEnv env;
  // Software is allowed here, so the refusal can only come from the lack of a driver.
  env.set(kAllowSoftwareEnv, "1");
  // Vulkan loaders know the list of drivers under two names, an older and a newer one; setting
  // both covers either loader.
  env.set("VK_ICD_FILENAMES", "no-such-driver.json");
  env.set("VK_DRIVER_FILES", "no-such-driver.json");
  auto device = Device::create(software_adapter_allowed());
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), kNoAdapterText);
}

TEST(GpuDevice, TheSoftwareDeviceIsTakenOnlyWhenAllowed) {
  auto refused = Device::create(false);
  // A machine with a hardware GPU picks that one; without one nothing qualifies.
  if (refused) {
    EXPECT_NE(refused->adapter_kind(), AdapterKind::Cpu);
  } else {
    EXPECT_EQ(refused.error(), kNoAdapterText);
  }
}

// One device for the tests that draw; made from the environment as the program makes it.
class GpuTarget : public ::testing::Test {
 protected:
  // The variable is set only for the length of this function, which is enough because the adapter
  // is chosen inside create.
  static void SetUpTestSuite() {
    test::ScopedEnv env;
    env.set(kAllowSoftwareEnv, "1");
    auto made = Device::create(software_adapter_allowed());
    ASSERT_TRUE(made.has_value()) << made.error();
    device_ = std::make_unique<Device>(std::move(*made));
  }
  // A static member would otherwise live until the program exits. By now the targets, which are
  // locals of the tests, are gone.
  static void TearDownTestSuite() { device_.reset(); }

  static Target make(std::uint32_t width, std::uint32_t height) {
    auto target = Target::create(*device_, width, height);
    EXPECT_TRUE(target.has_value()) << target.error();
    return std::move(*target);
  }

  // Records the copy into the staging rows, submits all that was recorded before it, and only then
  // takes the pixels out. The result is packed at width × 4 bytes a row, without the padding up to
  // the pitch. After the submit the target can record again.
  static Bytes read(Target& target) {
    target.read_back();
    const auto done = target.submit();
    EXPECT_TRUE(done.has_value()) << done.error();
    Bytes out(std::size_t{target.width()} * target.height() * 4);
    target.copy_rows_out(out);
    return out;
  }

  static inline std::unique_ptr<Device> device_;
};

TEST_F(GpuTarget, RefusesEmptyAndOversizedTargets) {
  for (const auto& [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {8193u, 10u}, {10u, 8193u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    EXPECT_FALSE(Target::create(*device_, w, h).has_value());
  }
  // 8192 is the longest side accepted; a height of 1 keeps this target at 32 KiB of pixels.
  EXPECT_TRUE(Target::create(*device_, 8192, 1).has_value());
}

// Every row of widths around the 256-byte pitch survives both directions: a clear reads back as
// its colour everywhere, and a pattern uploaded through the staging rows reads back unchanged.
TEST_F(GpuTarget, ClearUploadAndReadbackRows) {
  // These widths need 4, 252, 256, 260, 400 and 7684 bytes a row, so they fall below, exactly on
  // and just past a pitch step.
  for (const std::uint32_t width : {1u, 63u, 64u, 65u, 100u, 1921u}) {
    SCOPED_TRACE(width);
    const std::uint32_t height = 5;
    Target target = make(width, height);
    EXPECT_EQ(target.row_pitch(), row_pitch(width));
    ASSERT_EQ(target.staging().size(), row_pitch(width) * height);

    target.clear({1.0, 0.5, 0.0, 1.0});
    const Bytes cleared = read(target);
    for (std::size_t i = 0; i < cleared.size(); i += 4) {
      // 0.5 × 255 is 127.5, stored as 128. A format with sRGB encoding would give about 188
      // instead.
      ASSERT_EQ((std::array{cleared[i], cleared[i + 1], cleared[i + 2], cleared[i + 3]}),
                (std::array<std::uint8_t, 4>{255, 128, 0, 255}))
          << "pixel " << i / 4;
    }

    Bytes pattern(std::size_t{width} * height * 4);
    // i × 7 alone repeats every 256 bytes, the same step as the pitch, and could hide a shifted
    // row. The second term breaks the repeat for width 1921, the only pattern longer than 4093
    // bytes.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    target.copy_rows_in(pattern);
    // The staging rows lie row_pitch apart: the last pixel of row 2 sits at 2 × pitch + (w − 1) × 4.
    const std::size_t last = (2 * std::size_t{width} + width - 1) * 4;
    // For width 65 this compares staging byte 2 × 512 + 256 = 1280 with packed byte 776.
    EXPECT_EQ(target.staging()[2 * target.row_pitch() + (width - 1) * 4], pattern[last]);
    target.upload();
    EXPECT_EQ(read(target), pattern);
  }
}

TEST_F(GpuTarget, DrawsTrianglesTopDownAndBlendsSourceOver) {
  const std::uint32_t w = 40, h = 30;
  Target target = make(w, h);
  // An opaque red triangle in the top-left corner, then a half-transparent blue quad over the
  // bottom-right quarter; one geometry, two draws in the clear's pass.
  const std::vector<Vertex> vertices{
      {0, 0, 1, 0, 0, 1},     {20, 0, 1, 0, 0, 1},    {0, 15, 1, 0, 0, 1},    {20, 15, 0, 0, 1, 0.5},
      {40, 15, 0, 0, 1, 0.5}, {40, 30, 0, 0, 1, 0.5}, {20, 30, 0, 0, 1, 0.5},
  };
  // The quad is two triangles that share the diagonal from (20, 15) to (40, 30). Its six indices
  // start at position 3, hence draw(3, 6) below.
  const std::vector<std::uint32_t> indices{0, 1, 2, 3, 4, 5, 3, 5, 6};
  ASSERT_TRUE(target.set_geometry(vertices, indices).has_value());
  target.clear({1.0, 1.0, 1.0, 1.0});
  target.draw(0, 3);
  target.draw(3, 6);
  // The recorded draws still depend on the geometry, so a change is refused until they are
  // submitted; the same call succeeds after the read.
  EXPECT_FALSE(target.set_geometry(vertices, indices).has_value()) << "geometry changed while recording";
  const Bytes image = read(target);
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t o = (std::size_t{y} * w + x) * 4;
    return std::array{image[o], image[o + 1], image[o + 2], image[o + 3]};
  };
  using P = std::array<std::uint8_t, 4>;
  EXPECT_EQ(at(2, 2), (P{255, 0, 0, 255}));
  // The hypotenuse runs from (20, 0) to (0, 15), so a point is outside when x/20 + y/15 exceeds 1;
  // here it is 0.9 + 0.8 = 1.7.
  EXPECT_EQ(at(18, 12), (P{255, 255, 255, 255})) << "beyond the triangle's hypotenuse";
  // With the rows in reverse order this pixel would come from y = 4, inside the triangle, and be
  // red.
  EXPECT_EQ(at(5, 25), (P{255, 255, 255, 255}));
  const P blended = at(30, 22);
  // The white below keeps half of its red and green, 127.5, so both 127 and 128 are accepted.
  EXPECT_NEAR(blended[0], 128, 1);
  EXPECT_NEAR(blended[1], 128, 1);
  EXPECT_EQ(blended[2], 255);
  EXPECT_EQ(blended[3], 255);

  // The target keeps its contents between submissions; a draw without a clear loads them.
  ASSERT_TRUE(target.set_geometry(vertices, indices).has_value());
  target.draw(3, 6);
  const Bytes twice = read(target);
  const std::size_t o = (22 * w + 30) * 4;
  // The second layer halves the red again, from 128 to 64; lost contents would not give this
  // value.
  EXPECT_NEAR(twice[o], 64, 1);
  EXPECT_EQ(twice[o + 2], 255);
  EXPECT_EQ(twice[(2 * w + 2) * 4], 255) << "the red triangle is still there";
}

}  // namespace
}  // namespace kestrel::platform::gpu
