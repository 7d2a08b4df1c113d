#include "swf/output_buffer.h"

#include <algorithm>

namespace kestrel::swf::detail {

namespace {

constexpr std::size_t kFirstChunk = 64 * 1024;
// Chunks stop growing here: large enough that the allocator maps them on their own (so a freed
// chunk goes straight back to the system), small enough to be the "small overhead" of a join.
constexpr std::size_t kLargestChunk = 64 * 1024 * 1024;
// How much of a reserved buffer is made usable (and zero-filled) per step.
constexpr std::size_t kReservedStep = 1024 * 1024;

}  // namespace

OutputBuffer::OutputBuffer(std::uint64_t limit, std::uint64_t expected) : limit_(limit) {
  chunks_.emplace_back();
  if (expected != 0 && expected <= limit) {
    // Reserving does not touch the pages; they become resident as the output reaches them.
    current().reserve(static_cast<std::size_t>(expected));
    reserved_ = true;
  }
}

bool OutputBuffer::grow() {
  if (total_ >= limit_) return false;
  const std::uint64_t left = limit_ - total_;
  Bytes& buffer = current();
  if (reserved_ && buffer.size() < buffer.capacity()) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>({kReservedStep, buffer.capacity() - buffer.size(), left}));
    buffer.resize(buffer.size() + step);
    return true;
  }
  if (reserved_) {
    // The stream is longer than expected: go on in chunks after the reserved buffer.
    reserved_ = false;
  }
  const std::size_t last = buffer.size();
  const std::size_t next = std::clamp<std::size_t>(last * 2, kFirstChunk, kLargestChunk);
  if (used_ == 0 && chunks_.size() == 1 && last == 0) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(next, left)));
    return true;
  }
  buffer.resize(used_);
  chunks_.emplace_back(static_cast<std::size_t>(std::min<std::uint64_t>(next, left)));
  used_ = 0;
  return true;
}

Bytes OutputBuffer::take() {
  current().resize(used_);
  if (chunks_.size() == 1) return std::move(chunks_.front());
  Bytes out;
  out.reserve(static_cast<std::size_t>(total_));
  while (!chunks_.empty()) {
    out.insert(out.end(), chunks_.front().begin(), chunks_.front().end());
    chunks_.pop_front();
  }
  return out;
}

}  // namespace kestrel::swf::detail
