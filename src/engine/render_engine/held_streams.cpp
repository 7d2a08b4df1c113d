#include "engine/render_engine/held_streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace kestrel {

namespace {

// Marks each stream that plays what an earlier one plays (the same blocks on the same frames),
// so many instances of one clip placed together cost the mix one decode.
void mark_copies(std::vector<ScheduledStream>& streams) {
  const auto same = [](const ScheduledBlock& x, const ScheduledBlock& y) {
    return x.frame == y.frame && x.data.data() == y.data.data() && x.data.size() == y.data.size();
  };
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ScheduledStream& stream = streams[i];
    std::uint64_t hash = stream.blocks.size();
    for (const ScheduledBlock& b : stream.blocks) {
      for (const std::uint64_t part :
           {std::uint64_t{b.frame}, std::uint64_t{reinterpret_cast<std::uintptr_t>(b.data.data())},
            std::uint64_t{b.data.size()}}) {
        hash = (hash ^ part) * 0x100000001b3ull;
      }
    }
    std::vector<std::size_t>& known = by_hash[hash];
    const auto original = std::ranges::find_if(
        known, [&](std::size_t j) { return std::ranges::equal(streams[j].blocks, stream.blocks, same); });
    if (original != known.end()) {
      stream.same_as = *original;
    } else {
      known.push_back(i);
    }
  }
}

}  // namespace

std::uint64_t HeldStreams::open(std::size_t head, const std::string& owner, const swf::SoundStreamHead& header) {
  std::size_t slot = filling_.size();
  if (free_slots_.empty()) {
    filling_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Filling& s = filling_[slot];
  s.stream = ScheduledStream{owner, header, {}, std::nullopt};
  s.head = head;
  s.cost = 0;
  s.number = ++opened_;
  by_number_.emplace(s.number, slot);
  left_out_.try_emplace(head, LeftOut{owner, 0});
  return s.number;
}

// What a stream holds while the walk fills it and once it is decoded: its span of decoded
// sound, or its block records when many blocks share its frames.
std::uint64_t HeldStreams::cost_of(const ScheduledStream& stream) const {
  const std::uint64_t decoded = stream_span_floats(stream, frame_rate_) * sizeof(float);
  return std::max<std::uint64_t>(decoded, stream.blocks.size() * sizeof(ScheduledBlock));
}

bool HeldStreams::add(std::uint64_t number, std::uint32_t root_frame, std::span<const std::uint8_t> data) {
  const auto held = by_number_.find(number);
  if (held == by_number_.end()) return false;
  Filling& s = filling_[held->second];
  s.stream.blocks.push_back({root_frame, data});
  const std::uint64_t cost = cost_of(s.stream);
  held_ += cost - s.cost;
  s.cost = cost;
  while (held_ > kDecodedSoundBudget) {
    const auto latest = std::prev(by_number_.end());
    Filling& out = filling_[latest->second];
    held_ -= out.cost;
    ++left_out_.at(out.head).instances;
    out.stream = {};
    free_slots_.push_back(latest->second);
    by_number_.erase(latest);
  }
  return by_number_.contains(number);
}

void HeldStreams::finish(SoundSchedule& schedule) {
  for (const auto& [number, slot] : by_number_) schedule.streams.push_back(std::move(filling_[slot].stream));
  mark_copies(schedule.streams);
  for (const auto& [head, out] : left_out_) {
    if (out.instances == 1) schedule.left_out.push_back("the sound stream of " + out.owner);
    if (out.instances > 1) {
      schedule.left_out.push_back(fmt::format("the sound stream of {} ({} instances)", out.owner, out.instances));
    }
  }
}

}  // namespace kestrel
