#pragma once
// A GIO input stream over part of an open file, for answers of the web view's schemes that are
// too large to hold in memory. It reads with pread(2) as the view asks for more; GIO runs those
// reads of an asynchronous read on a worker thread, so the main loop never waits on the disk.

#include "base/unique_fd.h"

#include <cstdint>

typedef struct _GInputStream GInputStream;

namespace kestrel::desktop {

// A new stream (one reference, the caller's) of `length` bytes of `file` from `offset`. The stream
// owns the descriptor and closes it when it is closed or finalised. A file that turns out shorter
// than promised ends the stream with a read error, never with short data passed off as whole.
GInputStream* new_file_range_stream(UniqueFd file, std::uint64_t offset, std::uint64_t length);

}  // namespace kestrel::desktop
