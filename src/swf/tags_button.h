#pragma once
// Button tags: DefineButton and DefineButton2 with their BUTTONRECORDs.

#include "swf/records.h"
#include "swf/tag_code.h"

#include <cstdint>
#include <vector>

namespace kestrel::swf {

// BUTTONRECORD. DefineButton records have no colour transform (identity is delivered);
// filters and blend mode exist in DefineButton2 records only.
struct ButtonRecord {
  bool has_blend_mode = false;
  bool has_filter_list = false;
  bool state_hit_test = false;
  bool state_down = false;
  bool state_over = false;
  bool state_up = false;
  std::uint16_t character_id = 0;
  std::uint16_t depth = 0;
  Matrix matrix;
  CxForm color_transform;
  std::vector<Filter> filters;
  std::uint8_t blend_mode = 0;
  bool operator==(const ButtonRecord&) const = default;
};

// DefineButton (7, version 1) and DefineButton2 (34, version 2). `actions` is raw: the
// action bytes of version 1, the BUTTONCONDACTION list of version 2 (empty when there is
// none).
struct DefineButton {
  std::uint16_t code = TagCode::DefineButton;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  bool track_as_menu = false;  // version 2 only
  std::vector<ButtonRecord> records;
  std::vector<std::uint8_t> actions;
  bool operator==(const DefineButton&) const = default;
};

}  // namespace kestrel::swf
