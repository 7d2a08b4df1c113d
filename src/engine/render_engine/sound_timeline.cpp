#include "engine/render_engine/sound_timeline.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "engine/media/sound_decode.h"
#include "engine/media/sound_plays.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/render_engine/held_streams.h"
#include "engine/render_engine/sprite_timelines.h"
#include "engine/timeline/frame_graph.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <variant>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kAudio;

struct StartEvent {
  std::uint16_t sound_id = 0;
  swf::SoundInfo info;
};
struct BlockEvent {
  std::size_t head = 0;  // index into the walk's stream headers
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

constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

// The first frame of its timeline after `frame` that places something at `depth`: from there on
// another instance stands there (kNever when no frame does).
std::uint32_t next_place(const PlaceFrames& places, std::uint16_t depth, std::uint32_t frame) {
  const auto at = places.find(depth);
  if (at == places.end()) return kNever;
  const auto after = std::ranges::upper_bound(at->second, frame);
  return after == at->second.end() ? kNever : *after;
}

// Whether a stream block holds a whole sample frame; one that does not plays nothing. MP3 blocks
// lead with 4 bytes of counts; a Speex block's length is known only by decoding it.
bool holds_sample(const swf::SoundStreamHead& head, std::span<const std::uint8_t> data) {
  const SoundCoding coding = coding_of(head);
  if (const auto frames = sound_frames(coding, data, 0)) return *frames > 0;
  return data.size() > (head.stream_format == swf::SoundFormat::Mp3 ? 4u : 0u);
}

// A stream header of one timeline; every instance of the timeline plays it as a stream of its own.
struct StreamHead {
  std::string owner;
  swf::SoundStreamHead head;  // a copy: a read movie parses a tag each time it is looked at
};

// One placed instance of a sprite with sound (or holding one), known from frame to frame by its
// parent, its depth, and the frame of the parent's timeline that placed it: the same instance
// keeps its state while it stays, and a new place at the depth makes a new one. The walk keeps
// only the instances on stage, so its state follows what is shown, not what has been.
struct Instance {
  std::uint16_t depth = 0;
  std::uint16_t character = 0;
  std::uint32_t next_place = kNever;  // the parent's frame from which another instance stands here
  std::int64_t heard = -1;            // the last frame of its own whose sounds it has played
  const SpriteTimeline* timeline = nullptr;
  const PlaceFrames* places = nullptr;
  const FrameSounds* sounds = nullptr;  // null for a sprite without sound of its own
  // The streams it plays: header index and stream number (0 once it is left out).
  std::vector<std::pair<std::size_t, std::uint64_t>> streams;
  std::vector<Instance> children;  // audible children on its current frame, by depth
};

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
    const PlaceFrames root_places = place_frames(frames);
    // A movie without ShowFrame still shows its header's frames (empty ones).
    if (frames.empty()) frames.resize(movie_.header.frame_count);
    const std::size_t shown_frames = std::min<std::size_t>(schedule_.frame_count, frames.size());
    DisplayList stage;
    Instance root_instance;
    for (std::uint32_t f = 0; f < shown_frames; ++f) {
      if (stop != nullptr && stop->load()) return std::unexpected(work_cancelled());
      apply_frame_items(stage, frames[f]);
      if (f < root.size()) play(root[f], f, root_instance);
      if (!sprite_sounds_.empty()) {
        std::uint64_t budget = kFrameNodeBudget;
        KESTREL_TRY(play_instances(stage, root_places, f, root_instance.children, f, 0, budget));
      }
    }
    streams_.finish(schedule_);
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
  // after it; one whose blocks hold no whole sample plays nothing, so it has no events.
  FrameSounds timeline_sounds(const swf::TagList& tags, const std::string& owner) {
    FrameSounds out;
    std::size_t frame = 0;
    std::optional<std::size_t> stream;
    std::set<std::size_t> sounding;  // headers some block of which holds a sample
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
                       stream = heads_.size();
                       heads_.push_back(StreamHead{owner, t});
                     },
                     [&](const swf::SoundStreamBlock& t) {
                       if (!stream) return;
                       // The block's data is its whole body, which lives as long as the movie;
                       // a built list's own tag lives as long.
                       const std::span<const std::uint8_t> data = it.body().value_or(std::span(t.data));
                       add(BlockEvent{*stream, data});
                       if (holds_sample(heads_[*stream].head, data)) sounding.insert(*stream);
                     },
                     [](const auto&) {},
                 },
                 it->variant());
    }
    bool any = false;
    for (auto& events : out) {
      std::erase_if(events, [&](const SoundEvent& e) {
        const auto* block = std::get_if<BlockEvent>(&e);
        return block != nullptr && !sounding.contains(block->head);
      });
      any = any || !events.empty();
    }
    if (!sounding.empty()) schedule_.has_streams = true;
    if (!any) out.clear();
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

  // The events of one frame as `instance` shows it on root frame `root_frame`.
  void play(const std::vector<SoundEvent>& events, std::uint32_t root_frame, Instance& instance) {
    for (const SoundEvent& event : events) {
      std::visit(Overloaded{
                     [&](const StartEvent& e) { play_start(e, root_frame); },
                     [&](const BlockEvent& e) { play_block(e, root_frame, instance); },
                 },
                 event);
    }
  }

  // A start as the timeline reaches it. Instances of one clip repeat its starts on the same root
  // frame; once more of one start than there are voices have come with no stop between (a stop
  // may free voices), the players can sound none of the rest, so they are only counted on the
  // last one kept. A stop after a stop of the same sound, with no start of it between, stops
  // nothing and is left out.
  void play_start(const StartEvent& e, std::uint32_t root_frame) {
    if (root_frame != starts_frame_) {
      starts_frame_ = root_frame;
      repeated_.clear();
      stopped_.clear();
    }
    if (e.info.sync_stop) {
      if (!stopped_.insert(e.sound_id).second) return;
      repeated_.clear();
    } else {
      stopped_.erase(e.sound_id);
      auto& [count, kept] = repeated_[&e];
      if (++count > kMaxPlayingSounds + 1) {
        ++schedule_.starts[kept].repeats;
        return;
      }
      kept = schedule_.starts.size();
    }
    schedule_.starts.push_back({root_frame, e.sound_id, e.info});
  }

  // A block joins the instance's own stream of its header, opened by its first block.
  void play_block(const BlockEvent& e, std::uint32_t root_frame, Instance& instance) {
    auto stream = std::ranges::find(instance.streams, e.head, &std::pair<std::size_t, std::uint64_t>::first);
    if (stream == instance.streams.end()) {
      const StreamHead& head = heads_[e.head];
      instance.streams.emplace_back(e.head, streams_.open(e.head, head.owner, head.head));
      stream = std::prev(instance.streams.end());
    }
    if (stream->second != 0 && !streams_.add(stream->second, root_frame, e.data)) stream->second = 0;
  }

  // The sprites with sound, and those that place (at any depth of nesting) one with sound: the
  // only ones the walk of each frame goes into.
  void find_audible_sprites() {
    for (const auto& [id, sounds] : sprite_sounds_) audible_[id] = true;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [id, sprite] : sprites_) {
        if (audible_[id]) continue;
        const bool holds = std::ranges::any_of(sprite.frames, [&](const FrameItems& items) {
          return std::ranges::any_of(items, [&](const FrameItem& item) {
            const auto* place = item.get<FrameItem::Place>();
            return place != nullptr && place->action.kind != PlaceAction::Kind::Modify &&
                   audible_[place->action.character_id];
          });
        });
        if (holds) grew = audible_[id] = true;
      }
    }
  }

  // The sounds of every sprite frame that root frame `f` shows for the first time in each
  // instance of `list` (the display list of a parent on its frame `list_frame`): every placed
  // instance of a sprite plays its frames' sounds, so a clip placed three times is heard three
  // times, and two instances at once are heard twice. `known` holds the instances the parent
  // showed on the last root frame, and is left holding those it shows now.
  Status play_instances(const DisplayList& list, const PlaceFrames& places, std::uint32_t list_frame,
                        std::vector<Instance>& known, std::uint32_t f, unsigned level, std::uint64_t& budget) {
    // Instances that stay are moved up in place, over those that left; new ones are merged in
    // at the end, so a frame that changes nothing moves nothing.
    std::size_t kept = 0, next = 0;
    std::vector<Instance> fresh;
    bool out_of_budget = false;
    for (const auto& [depth, node] : list) {
      if (!audible_[node.character_id]) continue;
      while (next < known.size() && known[next].depth < depth) ++next;  // gone from the stage
      if (budget == 0) {
        out_of_budget = true;
        break;
      }
      --budget;
      Instance* instance = nullptr;
      if (next < known.size() && known[next].depth == depth && known[next].character == node.character_id &&
          list_frame < known[next].next_place) {
        if (kept != next) known[kept] = std::move(known[next]);
        instance = &known[kept++];
        ++next;
      } else {
        const auto timeline = timeline_of(node.character_id);
        if (!timeline) return std::unexpected(timeline.error());
        if (*timeline == nullptr || (*timeline)->empty()) continue;
        instance = &fresh.emplace_back();
        instance->depth = depth;
        instance->character = node.character_id;
        instance->next_place = next_place(places, depth, list_frame);
        instance->timeline = *timeline;
        instance->places = &sprite_places_.at(node.character_id);
        const auto sounds = sprite_sounds_.find(node.character_id);
        instance->sounds = sounds == sprite_sounds_.end() ? nullptr : &sounds->second;
      }
      const SpriteTimeline& frames = *instance->timeline;
      // A sprite's frame follows the root frame number and holds its last.
      const std::uint32_t frame = std::min<std::uint32_t>(f, static_cast<std::uint32_t>(frames.size() - 1));
      if (frame > instance->heard) {
        instance->heard = frame;
        if (instance->sounds != nullptr && frame < instance->sounds->size()) {
          play((*instance->sounds)[frame], f, *instance);
        }
      }
      if (level < kMaxSpriteDepth) {
        KESTREL_TRY(play_instances(*frames[frame], *instance->places, frame, instance->children, f, level + 1, budget));
      }
    }
    // Past the frame's budget the instances not looked at keep their state for a later frame.
    if (out_of_budget) {
      for (; next < known.size(); ++next, ++kept) {
        if (kept != next) known[kept] = std::move(known[next]);
      }
    }
    known.resize(kept);
    if (!fresh.empty()) {
      std::ranges::move(fresh, std::back_inserter(known));
      std::ranges::inplace_merge(known, known.begin() + static_cast<std::ptrdiff_t>(kept), {}, &Instance::depth);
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
  std::map<std::uint16_t, PlaceFrames> sprite_places_;    // every sprite's, once one has sound
  std::vector<bool> audible_ = std::vector<bool>(65536);  // by id: sprites with sound, or holding one that has
  std::vector<StreamHead> heads_;                         // every timeline's, in tag order
  HeldStreams streams_{schedule_.frame_rate};
  std::uint64_t node_budget_ = kMaxTimelineNodes;
  // The starts of the root frame being walked: each start's count and the index of the last kept
  // of it since the last stop, and the sounds stopped since they last started.
  std::uint32_t starts_frame_ = 0;
  std::map<const StartEvent*, std::pair<std::uint64_t, std::size_t>> repeated_;
  std::set<std::uint16_t> stopped_;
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
