// The tag walk and its leniency: the End tag, a last tag that runs past the data, bodies
// that do not parse, unknown codes, sprites; and the bit reader under the record parsers.

#include "support/swf_builder.h"
#include "swf/parse.h"
#include "swf/swf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace kestrel::test {
namespace {

using namespace kestrel::swf;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes raw(std::uint16_t code, Bytes body, bool long_header = false) { return encode_raw_tag(code, body, long_header); }

TEST(SwfTagList, TheListEndsAtItsEndTagWhichIsKept) {
  Bytes body = cat({encode_tag(ShowFrame{}), encode_tag(End{}), encode_tag(ShowFrame{})});
  ParseResult r = parse_tags(body, 10);
  ASSERT_EQ(r.tags.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<End>(r.tags[1]));
  EXPECT_TRUE(r.warnings.empty());
}

// Regression: a cancel during the parse of a long movie waited for the whole parse (0.9-1.5 s
// for 2 million tags). The parse looks at its stop flag every few thousand tags, sprites' tags
// included, and ends refused; the movie's opening fails with the same text.
TEST(SwfTagList, AStopFlagEndsTheParseAsARefusal) {
  Bytes flood;
  for (std::uint64_t i = 0; i < 3 * kStopCheckTags; ++i) flood.insert(flood.end(), {0x40, 0x00});  // ShowFrame
  DefineSprite sprite;
  sprite.id = 5;
  sprite.tags = std::vector<Tag>(3 * kStopCheckTags, ShowFrame{});
  const Bytes in_sprite = encode_tag(sprite);
  const struct Row {
    const char* name;
    Bytes body;
    bool stop;
    std::size_t tags;  // when not refused
  } rows[] = {
      {"root list, stop set", flood, true, 0},
      {"inside a sprite, stop set", in_sprite, true, 0},
      {"root list, stop clear", flood, false, 3 * kStopCheckTags},
      {"inside a sprite, stop clear", in_sprite, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::atomic<bool> stop{row.stop};
    const ParseResult r = parse_tags(row.body, 10, kMaxTags, &stop);
    if (row.stop) {
      EXPECT_EQ(r.refused, std::optional<std::string>(kParseStopped));
      EXPECT_TRUE(r.tags.empty());
    } else {
      EXPECT_FALSE(r.refused);
      EXPECT_EQ(r.tags.size(), row.tags);
    }
  }

  auto decompressed = decompress(SwfBuilder().add_bytes(flood).fws());
  ASSERT_TRUE(decompressed) << decompressed.error();
  const std::atomic<bool> stop{true};
  const auto opened = movie_from(std::move(*decompressed), &stop);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kParseStopped);
}

// A read list holds where each tag lies, not the parsed tag: it reads as the tags that were
// written, and each look parses afresh.
TEST(SwfTagList, AReadListReadsAsTheTagsWritten) {
  const std::vector<Tag> written = {rect_shape(1, {0, 100, 0, 100}, {10, 20, 30, 255}), place(1, 1), ShowFrame{},
                                    End{}};
  Bytes body;
  for (const Tag& t : written) {
    const Bytes b = encode_tag(t);
    body.insert(body.end(), b.begin(), b.end());
  }
  const ParseResult r = parse_tags(body, 10);
  ASSERT_EQ(r.tags.size(), written.size());
  EXPECT_EQ(r.tags, TagList(written));
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.tags.code_at(i), written[i].code());
    ASSERT_TRUE(r.tags.body_at(i).has_value());
    EXPECT_EQ(r.tags[i], written[i]);
  }
  EXPECT_FALSE(TagList(written).body_at(0).has_value());
}

TEST(SwfTagList, LenientEndings) {
  Bytes shape = encode_tag(rect_shape(1, {0, 100, 0, 100}, {}));
  struct Row {
    const char* name;
    Bytes body;
    std::size_t tags;
    const char* warning;  // nullptr: none
  } rows[] = {
      {"no End tag", cat({encode_tag(ShowFrame{}), encode_tag(ShowFrame{})}), 2, nullptr},
      {"last tag runs past the data", cat({encode_tag(ShowFrame{}), Bytes(shape.begin(), shape.end() - 3)}), 1,
       "declares"},
      {"long length cut", cat({encode_tag(ShowFrame{}), Bytes{0xBF, 0x00, 0x10}}), 1, "cut short"},
      {"stray byte", cat({encode_tag(ShowFrame{}), Bytes{0x40}}), 1, "stray byte"},
      {"empty body", {}, 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ParseResult r = parse_tags(row.body, 10);
    EXPECT_EQ(r.tags.size(), row.tags);
    if (!row.warning) {
      EXPECT_TRUE(r.warnings.empty());
    } else {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(row.warning), std::string::npos) << r.warnings[0];
    }
  }
}

// Regression: 20 million empty tags (a 39 KB file) took 7.4 GB as a tag list. A parse holds at
// most its tag budget, root and sprite lists together, counted from the headers before any tag
// is stored; past it the body is refused whole. Tags after the End tag are not counted.
TEST(SwfTagList, TheTagBudgetRefusesAFloodWhole) {
  const Bytes empty_unknown = raw(200, {});
  const auto repeat = [](const Bytes& tag, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), tag.begin(), tag.end());
    return out;
  };
  const Bytes four_inside = cat({Bytes{1, 0, 1, 0}, repeat(encode_tag(ShowFrame{}), 3), encode_tag(End{})});
  struct Row {
    const char* name;
    Bytes body;
    std::size_t tags;  // 0: refused
  } rows[] = {
      {"at the budget", repeat(empty_unknown, 6), 6},
      {"one past it", repeat(empty_unknown, 7), 0},
      {"past it only after the End tag", cat({repeat(empty_unknown, 5), encode_tag(End{}), repeat(empty_unknown, 9)}),
       6},
      {"a sprite's tags count too", cat({raw(39, four_inside), encode_tag(ShowFrame{})}), 2},
      {"and take it past", cat({raw(39, four_inside), repeat(encode_tag(ShowFrame{}), 2)}), 0},
      {"empty sound stream blocks", repeat(raw(19, {}), 7), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ParseResult r = parse_tags(row.body, 10, 6);
    EXPECT_EQ(r.tags.size(), row.tags);
    EXPECT_EQ(r.refused.has_value(), row.tags == 0);
    if (r.refused) {
      EXPECT_EQ(*r.refused, "the movie holds more than 6 tags");
    }
  }
}

// Bodies that do not parse become unknown tags with their code and bytes and a warning;
// the tags after them are read as usual.
TEST(SwfTagList, BodiesThatDoNotParseAreKeptAsUnknown) {
  struct Row {
    const char* name;
    std::uint16_t code;
    Bytes body;
    const char* reason;
  } rows[] = {
      {"background colour cut", 9, {1, 2}, "truncated"},
      {"unknown fill style type", 2, {1, 0, 0x00, 1, 0x05, 0, 0}, "fill style type 0x05"},
      {"place without character or move", 26, {0x04, 1, 0, 0}, "neither"},
      {"filter id beyond 7", 70, {0x01, 0x01, 1, 0, 1, 9}, "filter id 9"},
      {"bitmap format 2", 20, {1, 0, 2, 1, 0, 1, 0}, "bitmap format 2"},
      {"JPEG3 image longer than the tag", 35, {1, 0, 0xFF, 0, 0, 0, 1, 2}, "image data"},
      {"font offsets outside the tag", 10, {1, 0, 0x10, 0}, "offset table"},
      {"text with 40 glyph bits", 11, {1, 0, 0, 0, 40, 8, 0}, "exceed 32"},
      {"text glyphs of 0 bits", 11, {1, 0, 0, 0, 0, 0, 0x80, 1, 0}, "0 bits"},
      {"button actions outside the tag", 34, {1, 0, 0, 0x20, 0, 0}, "action offset"},
      {"sound info missing", 15, {1, 0}, "sound info"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes body = cat({raw(row.code, row.body), encode_tag(ShowFrame{}), encode_tag(End{})});
    ParseResult r = parse_tags(body, 10);
    ASSERT_EQ(r.tags.size(), 3u);
    ASSERT_TRUE(r.tags[0].is_unknown());
    EXPECT_EQ(r.tags[0].code(), row.code);
    EXPECT_EQ(std::get<UnknownTag>(r.tags[0]).data, row.body);
    EXPECT_TRUE(std::holds_alternative<ShowFrame>(r.tags[1]));
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find(row.reason), std::string::npos) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find(std::string(tag_name(row.code))), std::string::npos) << r.warnings[0];
  }
}

// The eight standard fill style types are read as what they are; every other type byte refuses
// the shape, naming the byte.
TEST(SwfTagList, OnlyTheStandardFillStyleTypesAreRead) {
  const std::set<int> standard = {0x00, 0x10, 0x12, 0x13, 0x40, 0x41, 0x42, 0x43};
  for (int type = 0; type < 256; ++type) {
    SCOPED_TRACE(type);
    // Id 1, an empty RECT, one fill style of this type; zeros give every type's fields and
    // then empty line styles and shape records.
    Bytes body = {1, 0, 0x00, 1, static_cast<std::uint8_t>(type)};
    body.resize(body.size() + 16, 0);
    ParseResult r = parse_tags(raw(TagCode::DefineShape, body), 10);
    ASSERT_EQ(r.tags.size(), 1u);
    if (standard.contains(type)) {
      ASSERT_TRUE(std::holds_alternative<DefineShape>(r.tags[0])) << (r.warnings.empty() ? "" : r.warnings[0]);
      const auto fills = std::get<DefineShape>(r.tags[0]).shape.styles.fill_styles;
      ASSERT_EQ(fills.size(), 1u);
      EXPECT_EQ(static_cast<int>(fills[0].type), type);
    } else {
      ASSERT_TRUE(r.tags[0].is_unknown());
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(fmt::format("fill style type 0x{:02x}", type)), std::string::npos) << r.warnings[0];
    }
  }
}

// Each named code is the standard number, and the reader's table gives it its standard name; the
// reader knows every named code but FreeCharacter.
TEST(SwfTagList, NamedCodesAreTheStandardNumbersAndNames) {
  struct Row {
    std::uint16_t named;
    std::uint16_t number;
    std::string_view name;
  } rows[] = {
      {TagCode::End, 0, "End"},
      {TagCode::ShowFrame, 1, "ShowFrame"},
      {TagCode::DefineShape, 2, "DefineShape"},
      {TagCode::FreeCharacter, 3, "Unknown"},
      {TagCode::PlaceObject, 4, "PlaceObject"},
      {TagCode::RemoveObject, 5, "RemoveObject"},
      {TagCode::DefineBits, 6, "DefineBits"},
      {TagCode::DefineButton, 7, "DefineButton"},
      {TagCode::JpegTables, 8, "JPEGTables"},
      {TagCode::SetBackgroundColor, 9, "SetBackgroundColor"},
      {TagCode::DefineFont, 10, "DefineFont"},
      {TagCode::DefineText, 11, "DefineText"},
      {TagCode::DoAction, 12, "DoAction"},
      {TagCode::DefineFontInfo, 13, "DefineFontInfo"},
      {TagCode::DefineSound, 14, "DefineSound"},
      {TagCode::StartSound, 15, "StartSound"},
      {TagCode::DefineButtonSound, 17, "DefineButtonSound"},
      {TagCode::SoundStreamHead, 18, "SoundStreamHead"},
      {TagCode::SoundStreamBlock, 19, "SoundStreamBlock"},
      {TagCode::DefineBitsLossless, 20, "DefineBitsLossless"},
      {TagCode::DefineBitsJpeg2, 21, "DefineBitsJPEG2"},
      {TagCode::DefineShape2, 22, "DefineShape2"},
      {TagCode::DefineButtonCxform, 23, "DefineButtonCxform"},
      {TagCode::Protect, 24, "Protect"},
      {TagCode::PlaceObject2, 26, "PlaceObject2"},
      {TagCode::RemoveObject2, 28, "RemoveObject2"},
      {TagCode::DefineShape3, 32, "DefineShape3"},
      {TagCode::DefineText2, 33, "DefineText2"},
      {TagCode::DefineButton2, 34, "DefineButton2"},
      {TagCode::DefineBitsJpeg3, 35, "DefineBitsJPEG3"},
      {TagCode::DefineBitsLossless2, 36, "DefineBitsLossless2"},
      {TagCode::DefineEditText, 37, "DefineEditText"},
      {TagCode::DefineSprite, 39, "DefineSprite"},
      {TagCode::ProductInfo, 41, "ProductInfo"},
      {TagCode::FrameLabel, 43, "FrameLabel"},
      {TagCode::SoundStreamHead2, 45, "SoundStreamHead2"},
      {TagCode::DefineMorphShape, 46, "DefineMorphShape"},
      {TagCode::DefineFont2, 48, "DefineFont2"},
      {TagCode::ExportAssets, 56, "ExportAssets"},
      {TagCode::ImportAssets, 57, "ImportAssets"},
      {TagCode::EnableDebugger, 58, "EnableDebugger"},
      {TagCode::DoInitAction, 59, "DoInitAction"},
      {TagCode::DefineVideoStream, 60, "DefineVideoStream"},
      {TagCode::VideoFrame, 61, "VideoFrame"},
      {TagCode::DefineFontInfo2, 62, "DefineFontInfo2"},
      {TagCode::DebugId, 63, "DebugID"},
      {TagCode::EnableDebugger2, 64, "EnableDebugger2"},
      {TagCode::ScriptLimits, 65, "ScriptLimits"},
      {TagCode::SetTabIndex, 66, "SetTabIndex"},
      {TagCode::FileAttributes, 69, "FileAttributes"},
      {TagCode::PlaceObject3, 70, "PlaceObject3"},
      {TagCode::ImportAssets2, 71, "ImportAssets2"},
      {TagCode::DoAbcDefine, 72, "DoABCDefine"},
      {TagCode::DefineFontAlignZones, 73, "DefineFontAlignZones"},
      {TagCode::CsmTextSettings, 74, "CSMTextSettings"},
      {TagCode::DefineFont3, 75, "DefineFont3"},
      {TagCode::SymbolClass, 76, "SymbolClass"},
      {TagCode::Metadata, 77, "Metadata"},
      {TagCode::DefineScalingGrid, 78, "DefineScalingGrid"},
      {TagCode::DoAbc, 82, "DoABC"},
      {TagCode::DefineShape4, 83, "DefineShape4"},
      {TagCode::DefineMorphShape2, 84, "DefineMorphShape2"},
      {TagCode::DefineSceneAndFrameLabelData, 86, "DefineSceneAndFrameLabelData"},
      {TagCode::DefineBinaryData, 87, "DefineBinaryData"},
      {TagCode::DefineFontName, 88, "DefineFontName"},
      {TagCode::StartSound2, 89, "StartSound2"},
      {TagCode::DefineBitsJpeg4, 90, "DefineBitsJPEG4"},
      {TagCode::DefineFont4, 91, "DefineFont4"},
      {TagCode::EnableTelemetry, 93, "EnableTelemetry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.named, row.number);
    EXPECT_EQ(tag_name(row.named), row.name);
    EXPECT_EQ(is_known_tag(row.named), row.named != TagCode::FreeCharacter);
  }
}

TEST(SwfTagList, UnrecognisedCodesArriveWithTheirBytes) {
  for (std::uint16_t code : {3, 16, 25, 40, 94, 777, 1023}) {
    SCOPED_TRACE(code);
    ParseResult r = parse_tags(raw(code, {7, 0, 9}), 10);
    ASSERT_EQ(r.tags.size(), 1u);
    ASSERT_TRUE(r.tags[0].is_unknown());
    EXPECT_EQ(r.tags[0].code(), code);
    EXPECT_EQ(std::get<UnknownTag>(r.tags[0]).data, (Bytes{7, 0, 9}));
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(tag_name(code), "Unknown");
  }
}

TEST(SwfTagList, LongHeaderForAShortTag) {
  ParseResult r = parse_tags(raw(9, {1, 2, 3}, true), 10);
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_EQ(std::get<SetBackgroundColor>(r.tags[0]).color, (Rgba{1, 2, 3, 255}));
}

TEST(SwfTagList, SpriteListsEndAtTheirEndOrTheirBytes) {
  Bytes inner = cat({encode_tag(place(1, 1)), encode_tag(ShowFrame{})});
  Bytes with_end = cat({Bytes{5, 0, 1, 0}, inner, encode_tag(End{}), encode_tag(ShowFrame{})});
  Bytes without_end = cat({Bytes{5, 0, 1, 0}, inner});
  ParseResult a = parse_tags(raw(39, with_end), 10);
  ParseResult b = parse_tags(raw(39, without_end), 10);
  ASSERT_EQ(a.tags.size(), 1u);
  ASSERT_EQ(b.tags.size(), 1u);
  EXPECT_EQ(std::get<DefineSprite>(a.tags[0]).tags.size(), 3u);  // place, ShowFrame, End
  EXPECT_EQ(std::get<DefineSprite>(b.tags[0]).tags.size(), 2u);
  EXPECT_TRUE(a.warnings.empty());
  EXPECT_TRUE(b.warnings.empty());
  // Damage inside a sprite is reported with the sprite's id.
  Bytes damaged = cat({Bytes{5, 0, 1, 0}, raw(9, {1})});
  ParseResult c = parse_tags(raw(39, damaged), 10);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0].rfind("in sprite 5: ", 0), 0u) << c.warnings[0];
}

TEST(SwfTagList, WarningsAreBounded) {
  Bytes body;
  for (int i = 0; i < 1000; ++i) {
    Bytes t = raw(9, {1});
    body.insert(body.end(), t.begin(), t.end());
  }
  ParseResult r = parse_tags(body, 10);
  EXPECT_EQ(r.tags.size(), 1000u);
  EXPECT_EQ(r.warnings.size(), detail::kMaxWarnings + 1);
}

TEST(SwfTagList, LenientRecordLayouts) {
  // A DefineFont2 without glyphs that still stores its code-table offset and layout.
  Bytes font = {1, 0, 0x80, 0, 0, 0, 0, 2, 0, 100, 0, 20, 0, 0, 0, 0, 0};
  ParseResult r = parse_tags(raw(48, font), 10);
  ASSERT_TRUE(std::holds_alternative<DefineFont2>(r.tags[0])) << (r.warnings.empty() ? "" : r.warnings[0]);
  const auto f = std::get<DefineFont2>(r.tags[0]);
  EXPECT_TRUE(f.glyphs.empty());
  ASSERT_TRUE(f.layout.has_value());
  EXPECT_EQ(f.layout->ascent, 100);
  // A DefineText whose records run to the end of the tag without the end byte.
  Bytes text = encode_tag(DefineText{11, 1, 4, {}, {}, 1, 1, {TextRecord{{}, {}, {}, {}, {}, {{1, 0}}}}});
  text.pop_back();  // the end byte
  text[0] = static_cast<std::uint8_t>(text[0] - 1);
  r = parse_tags(text, 10);
  ASSERT_TRUE(std::holds_alternative<DefineText>(r.tags[0]));
  EXPECT_EQ(std::get<DefineText>(r.tags[0]).records.size(), 1u);
  // A morph shape whose offset is 0 has its end edges right after the start edges.
  Bytes morph = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00};
  r = parse_tags(raw(46, morph), 10);
  ASSERT_TRUE(std::holds_alternative<DefineMorphShape>(r.tags[0])) << (r.warnings.empty() ? "" : r.warnings[0]);
}

TEST(SwfReader, BoundedReadsFailWithoutMoving) {
  Bytes data = {0xA5, 0x01, 0x02};
  Reader r(data);
  EXPECT_EQ(r.read_ubits(3), 0b101u);
  EXPECT_EQ(r.read_sbits(5), 0b00101);  // the rest of 0xA5: 0 0101
  EXPECT_EQ(r.read_u16(), 0x0201);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.read_u8(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "truncated");
  EXPECT_EQ(r.position(), 3u);

  Bytes neg = {0xF0};
  Reader s(neg);
  EXPECT_EQ(s.read_sbits(4), -1);
  EXPECT_EQ(s.read_ubits(4), 0u);

  Bytes str = {'a', 'b'};
  Reader t(str);
  EXPECT_EQ(t.read_string(), "");
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.position(), 0u);

  Bytes enc = {0xFF, 0x01};
  Reader u(enc);
  EXPECT_EQ(u.read_encoded_u32(), 0xFFu);
  Reader v(data);
  EXPECT_EQ(v.read_span(4).size(), 0u);
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.position(), 0u);
}

}  // namespace
}  // namespace kestrel::test
