#include "engine/render_engine/sound_timeline.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/render_engine/sprite_timelines.h"
#include "engine/timeline/frame_graph.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <variant>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kAudio;

struct StartEvent {
  std::uint16_t sound_id = 0;
  swf::SoundInfo info;
};
struct BlockEvent {
  std::size_t stream = 0;  // index into the schedule's streams
  std::span<const std::uint8_t> data;
};
using SoundEvent = std::variant<StartEvent, BlockEvent>;
// One timeline's sound events, per frame of its own.
using FrameSounds = std::vector<std::vector<SoundEvent>>;
// For each depth of one timeline, the frames (ascending) whose items place a character there.
using PlaceFrames = std::map<std::uint16_t, std::vector<std::uint32_t>>;

PlaceFrames place_frames(const std::vector<FrameItems>& frames) {
  PlaceFrames out;
  for (std::uint32_t f = 0; f < frames.size(); ++f) {
    for (const FrameItem& item : frames[f]) {
      const auto* place = item.get<FrameItem::Place>();
      if (place == nullptr || place->action.kind == PlaceAction::Kind::Modify) continue;
      auto& at = out[place->depth];
      if (at.empty() || at.back() != f) at.push_back(f);
    }
  }
  return out;
}

// The frame of its timeline where what stands at `depth` on frame `frame` was placed (0 when
// no frame up to `frame` places there).
std::uint32_t placed_on(const PlaceFrames& places, std::uint16_t depth, std::uint32_t frame) {
  const auto at = places.find(depth);
  if (at == places.end()) return 0;
  const auto after = std::ranges::upper_bound(at->second, frame);
  return after == at->second.begin() ? 0 : *(after - 1);
}

class SoundWalk {
 public:
  SoundWalk(const swf::Movie& movie, SoundSchedule& schedule) : movie_(movie), schedule_(schedule) {}

  Status run(const std::atomic<bool>* stop) {
    for (auto it = movie_.tags.begin(); it != movie_.tags.end(); ++it) {
      if (names_sounds(it.code())) learn_names(*it);
    }
    const FrameSounds root = timeline_sounds(movie_.tags, "the root timeline");
    for (auto it = movie_.tags.begin(); it != movie_.tags.end(); ++it) {
      if (it.code() != swf::TagCode::DefineSprite) continue;
      const auto* sprite = std::get_if<swf::DefineSprite>(&*it);
      if (sprite == nullptr) continue;
      FrameSounds sounds = timeline_sounds(sprite->tags, fmt::format("sprite {}", sprite->id));
      if (sounds.empty()) {
        sprite_sounds_.erase(sprite->id);
      } else {
        sprite_sounds_.insert_or_assign(sprite->id, std::move(sounds));
      }
    }
    // A movie with no sound event on any timeline places nothing, so its frames are not walked.
    if (root.empty() && sprite_sounds_.empty()) return {};
    // Sprites are only walked when one of them has sound; then every sprite is, since a sprite
    // with sound may be shown inside one without.
    if (!sprite_sounds_.empty()) {
      for (auto it = movie_.tags.begin(); it != movie_.tags.end(); ++it) {
        if (it.code() != swf::TagCode::DefineSprite) continue;
        const auto* sprite = std::get_if<swf::DefineSprite>(&*it);
        if (sprite == nullptr) continue;
        Character::Sprite character;
        character.id = sprite->id;
        character.num_frames = sprite->frame_count;
        character.frames = split_frames(sprite->tags);
        sprite_places_.insert_or_assign(sprite->id, place_frames(character.frames));
        sprites_.insert_or_assign(sprite->id, std::move(character));
      }
      find_audible_sprites();
    }

    std::vector<FrameItems> frames = split_frames(movie_.tags, true);
    root_places_ = place_frames(frames);
    // A movie without ShowFrame still shows its header's frames (empty ones).
    if (frames.empty()) frames.resize(movie_.header.frame_count);
    const std::size_t shown_frames = std::min<std::size_t>(schedule_.frame_count, frames.size());
    DisplayList stage;
    for (std::uint32_t f = 0; f < shown_frames; ++f) {
      if (stop != nullptr && stop->load()) return std::unexpected(work_cancelled());
      apply_frame_items(stage, frames[f]);
      if (f < root.size()) play(root[f], f);
      if (!sprite_sounds_.empty()) KESTREL_TRY(play_sprites(stage, f));
    }
    return {};
  }

 private:
  static bool names_sounds(std::uint16_t code) {
    return code == swf::TagCode::DefineSound || code == swf::TagCode::SymbolClass || code == swf::TagCode::ExportAssets;
  }

  // A read movie parses a tag each time it is looked at, so the schedule keeps its own copy of
  // each sound it points at (the last definition of each id).
  void learn_names(const swf::Tag& tag) {
    std::visit(Overloaded{
                   [&](const swf::DefineSound& t) {
                     const auto kept = schedule_.sound_records.insert_or_assign(t.id, t).first;
                     schedule_.sounds.insert_or_assign(t.id, &kept->second);
                   },
                   [&](const swf::SymbolClass& t) {
                     for (const auto& s : t.symbols) class_ids_.insert_or_assign(s.name, s.id);
                   },
                   [&](const swf::ExportAssets& t) {
                     for (const auto& s : t.assets) class_ids_.try_emplace(s.name, s.id);
                   },
                   [](const auto&) {},
               },
               tag.variant());
  }

  static bool plays_sound(std::uint16_t code) {
    using swf::TagCode;
    return code == TagCode::ShowFrame || code == TagCode::StartSound || code == TagCode::StartSound2 ||
           code == TagCode::SoundStreamHead || code == TagCode::SoundStreamHead2 || code == TagCode::SoundStreamBlock;
  }

  // The sound events of one timeline's tags, by frame (the number of ShowFrame tags before
  // them); empty when it has none. Each stream header starts a stream of its own for the blocks
  // after it.
  FrameSounds timeline_sounds(const swf::TagList& tags, const std::string& owner) {
    FrameSounds out;
    std::size_t frame = 0;
    std::optional<std::size_t> stream;
    const auto add = [&](SoundEvent event) {
      if (out.size() <= frame) out.resize(frame + 1);
      out[frame].push_back(std::move(event));
    };
    for (auto it = tags.begin(); it != tags.end(); ++it) {
      if (!plays_sound(it.code())) continue;
      std::visit(Overloaded{
                     [&](const swf::ShowFrame&) { ++frame; },
                     [&](const swf::StartSound& t) {
                       if (auto start = start_event(t, owner)) add(std::move(*start));
                     },
                     [&](const swf::SoundStreamHead& t) {
                       stream = schedule_.streams.size();
                       schedule_.streams.push_back(ScheduledStream{owner, t, {}});
                     },
                     [&](const swf::SoundStreamBlock& t) {
                       // The block's data is its whole body, which lives as long as the movie;
                       // a built list's own tag lives as long.
                       if (stream) add(BlockEvent{*stream, it.body().value_or(std::span(t.data))});
                     },
                     [](const auto&) {},
                 },
                 it->variant());
    }
    return out;
  }

  std::optional<StartEvent> start_event(const swf::StartSound& t, const std::string& owner) {
    StartEvent event;
    event.sound_id = t.id;
    if (t.version == 2) {
      const auto named = class_ids_.find(t.class_name);
      if (named == class_ids_.end()) {
        log::warn(kTarget, "[Audio] StartSound2 on {} names class \"{}\", which no symbol has", owner,
                  utf8_lossy(t.class_name));
        return std::nullopt;
      }
      event.sound_id = named->second;
    }
    auto info = swf::parse_sound_info(t.sound_info);
    if (!info) {
      log::warn(kTarget, "[Audio] StartSound of sound {} on {} is not played: {}", event.sound_id, owner, info.error());
      return std::nullopt;
    }
    event.info = std::move(*info);
    return event;
  }

  void play(const std::vector<SoundEvent>& events, std::uint32_t root_frame) {
    for (const SoundEvent& event : events) {
      std::visit(Overloaded{
                     [&](const StartEvent& e) {
                       schedule_.starts.push_back({root_frame, e.sound_id, e.info});
                     },
                     [&](const BlockEvent& e) {
                       schedule_.streams[e.stream].blocks.push_back({root_frame, e.data});
                     },
                 },
                 event);
    }
  }

  // The sprites with sound, and those that place (at any depth of nesting) one with sound: the
  // only ones the walk of each frame goes into.
  void find_audible_sprites() {
    for (const auto& [id, sounds] : sprite_sounds_) audible_.insert(id);
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [id, sprite] : sprites_) {
        if (audible_.contains(id)) continue;
        const bool holds = std::ranges::any_of(sprite.frames, [&](const FrameItems& items) {
          return std::ranges::any_of(items, [&](const FrameItem& item) {
            const auto* place = item.get<FrameItem::Place>();
            return place != nullptr && place->action.kind != PlaceAction::Kind::Modify &&
                   audible_.contains(place->action.character_id);
          });
        });
        if (holds) grew = audible_.insert(id).second;
      }
    }
  }

  // The sounds of every sprite frame that this root frame shows for the first time in each
  // instance: every placed instance of a sprite plays its frames' sounds, so a clip placed three
  // times is heard three times, and two instances at once are heard twice.
  Status play_sprites(const DisplayList& stage, std::uint32_t f) {
    std::uint64_t budget = kFrameNodeBudget;
    return play_instances(stage, root_places_, f, 0, f, 0, budget);
  }

  // An instance is known by its parent's instance, its depth, and the frame of the parent's
  // timeline that placed it there: the same instance keeps its key from frame to frame, and a
  // new place at the depth makes a new one.
  Status play_instances(const DisplayList& list, const PlaceFrames& places, std::uint32_t list_frame,
                        std::uint64_t parent, std::uint32_t f, unsigned level, std::uint64_t& budget) {
    for (const auto& [depth, node] : list) {
      if (!audible_.contains(node.character_id)) continue;
      if (budget == 0) return {};
      --budget;
      const auto timeline = timeline_of(node.character_id);
      if (!timeline) return std::unexpected(timeline.error());
      if (*timeline == nullptr || (*timeline)->empty()) continue;
      const SpriteTimeline& frames = **timeline;
      const auto key = std::make_tuple(parent, depth, placed_on(places, depth, list_frame));
      const std::uint64_t instance = instances_.try_emplace(key, instances_.size() + 1).first->second;
      // A sprite's frame follows the root frame number and holds its last.
      const std::uint32_t frame = std::min<std::uint32_t>(f, static_cast<std::uint32_t>(frames.size() - 1));
      const auto sounds = sprite_sounds_.find(node.character_id);
      if (sounds != sprite_sounds_.end() && frame < sounds->second.size() && heard_.emplace(instance, frame).second) {
        play(sounds->second[frame], f);
      }
      if (level < kMaxSpriteDepth) {
        KESTREL_TRY(play_instances(*frames[frame], sprite_places_.at(node.character_id), frame, instance, f, level + 1,
                                   budget));
      }
    }
    return {};
  }

  // A sprite's display lists, compiled when it is first reached; null for any other character.
  Result<const SpriteTimeline*> timeline_of(std::uint16_t id) {
    const auto sprite = sprites_.find(id);
    if (sprite == sprites_.end()) return nullptr;
    if (const auto known = timelines_.find(id); known != timelines_.end()) return &known->second;
    auto compiled = compile_sprite_timeline(sprite->second, node_budget_);
    if (!compiled) return std::unexpected(compiled.error());
    return &timelines_.emplace(id, std::move(*compiled)).first->second;
  }

  const swf::Movie& movie_;
  SoundSchedule& schedule_;
  std::map<std::string, std::uint16_t> class_ids_;
  std::map<std::uint16_t, FrameSounds> sprite_sounds_;  // sprites whose timeline has sound
  std::map<std::uint16_t, Character::Sprite> sprites_;  // every sprite, once one has sound
  std::map<std::uint16_t, SpriteTimeline> timelines_;
  std::map<std::uint16_t, PlaceFrames> sprite_places_;  // every sprite's, once one has sound
  PlaceFrames root_places_;
  std::set<std::uint16_t> audible_;  // sprites with sound, or holding one that has
  // Instance keys (parent instance, depth, frame placed) to instance numbers (from 1; 0 is the root).
  std::map<std::tuple<std::uint64_t, std::uint16_t, std::uint32_t>, std::uint64_t> instances_;
  std::set<std::pair<std::uint64_t, std::uint32_t>> heard_;  // instances' frames already shown
  std::uint64_t node_budget_ = kMaxTimelineNodes;
};

}  // namespace

Result<SoundSchedule> schedule_sounds(const swf::Movie& movie, const std::atomic<bool>* stop,
                                      std::optional<std::uint32_t> end_frame) {
  SoundSchedule schedule;
  schedule.frame_rate = playing_frame_rate(movie.header.frames_per_second());
  schedule.frame_count = std::min<std::uint32_t>(movie.header.frame_count, end_frame.value_or(UINT32_MAX));
  schedule.ends_early = schedule.frame_count < movie.header.frame_count;
  KESTREL_TRY(SoundWalk(movie, schedule).run(stop));
  return schedule;
}

}  // namespace kestrel
