#pragma once
// The output of an incremental decompressor, grown so that its peak stays near what it holds:
// when the caller knows the length to expect (within the limit), one reservation of it is made
// and filled step by step; otherwise the output goes into chunks that are joined once at the
// end, each chunk freed as soon as it is copied. Either way no two large buffers are ever held
// at once and no byte beyond `limit` is allocated.

#include "swf/reader.h"

#include <cstddef>
#include <cstdint>
#include <list>

namespace kestrel::swf::detail {

class OutputBuffer {
 public:
  // `expected` is the length the caller believes the output has (0: unknown); it is trusted
  // only up to `limit`.
  OutputBuffer(std::uint64_t limit, std::uint64_t expected);

  // Room for at least one more byte; false when `limit` bytes exist.
  bool grow();
  std::uint8_t* free_begin() { return current().data() + used_; }
  std::size_t free_size() const { return current().size() - used_; }
  void produced(std::size_t n) {
    used_ += n;
    total_ += n;
  }
  std::uint64_t size() const { return total_; }
  // The whole output as one buffer.
  Bytes take();

 private:
  Bytes& current() { return chunks_.back(); }
  const Bytes& current() const { return chunks_.back(); }

  std::uint64_t limit_;
  bool reserved_ = false;  // one buffer reserved up front: chunks_ holds just it
  std::list<Bytes> chunks_;
  std::size_t used_ = 0;  // bytes produced into current()
  std::uint64_t total_ = 0;
};

}  // namespace kestrel::swf::detail
