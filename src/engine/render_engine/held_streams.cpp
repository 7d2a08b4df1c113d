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
  const std::uint64_t number = ++opened_;
  held_streams_.emplace(number, Filling{ScheduledStream{owner, header, {}, std::nullopt}, head, 0});
  left_out_.try_emplace(head, LeftOut{owner, 0});
  return number;
}

// What a stream holds while the walk fills it and once it is decoded: its span of decoded
// sound, or its block records when many blocks share its frames.
std::uint64_t HeldStreams::cost_of(const ScheduledStream& stream) const {
  const std::uint64_t decoded = stream_span_floats(stream, frame_rate_) * sizeof(float);
  return std::max<std::uint64_t>(decoded, stream.blocks.size() * sizeof(ScheduledBlock));
}

bool HeldStreams::add(std::uint64_t number, std::uint32_t root_frame, std::span<const std::uint8_t> data) {
  const auto held = held_streams_.find(number);
  if (held == held_streams_.end()) return false;
  Filling& s = held->second;
  s.stream.blocks.push_back({root_frame, data});
  const std::uint64_t cost = cost_of(s.stream);
  held_ += cost - s.cost;
  s.cost = cost;
  while (held_ > kDecodedSoundBudget) {
    const auto latest = std::prev(held_streams_.end());
    held_ -= latest->second.cost;
    ++left_out_.at(latest->second.head).instances;
    held_streams_.erase(latest);
  }
  return held_streams_.contains(number);
}

void HeldStreams::finish(SoundSchedule& schedule) {
  for (auto& [number, held] : held_streams_) schedule.streams.push_back(std::move(held.stream));
  mark_copies(schedule.streams);
  for (const auto& [head, out] : left_out_) {
    if (out.instances == 1) schedule.left_out.push_back("the sound stream of " + out.owner);
    if (out.instances > 1) {
      schedule.left_out.push_back(fmt::format("the sound stream of {} ({} instances)", out.owner, out.instances));
    }
  }
}

}  // namespace kestrel
