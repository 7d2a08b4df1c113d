// SOUNDINFO, which StartSound keeps raw, read into its fields.

#include "support/sound_movies.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

namespace kestrel::swf {
namespace {

TEST(SwfSoundInfo, EveryFieldReadsBack) {
  struct Case {
    const char* name;
    SoundInfo info;
  };
  SoundInfo all;
  all.sync_no_multiple = true;
  all.in_point = 100;
  all.out_point = 70000;
  all.loop_count = 3;
  all.envelope = {{0, 0, 32768}, {44100, 32768, 0}};
  SoundInfo stop;
  stop.sync_stop = true;
  const std::vector<Case> cases = {{"flags only", {}}, {"stop", stop}, {"every field", all}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = parse_sound_info(test::sound_info_bytes(row.info));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, row.info);
  }
}

TEST(SwfSoundInfo, CutRecordsFail) {
  // The corpus's form: no-multiple with an out point of 13266.
  auto corpus = parse_sound_info(Bytes{0x12, 0xd2, 0x33, 0, 0});
  ASSERT_TRUE(corpus);
  EXPECT_TRUE(corpus->sync_no_multiple);
  EXPECT_EQ(corpus->out_point, 13266u);

  EXPECT_FALSE(parse_sound_info(Bytes{}));
  EXPECT_FALSE(parse_sound_info(Bytes{0x01, 0, 0}));               // in point cut
  auto envelope = parse_sound_info(Bytes{0x08, 200, 0, 0, 0, 0});  // 200 points announced, none there
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error(), "sound info: sound envelope cut short");
}

}  // namespace
}  // namespace kestrel::swf
