#pragma once
// Waiting in tests for something another thread or process does: the one polling loop, so that a
// test says what it waits for and how long at most, never how long a step should take.

#include <chrono>
#include <functional>

namespace kestrel::test {

// True when `done` becomes true within `limit`, asking it again every `every`; false once the
// limit has passed (a guard against hangs, not a measure of speed).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace kestrel::test
