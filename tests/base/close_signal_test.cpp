#include "base/close_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestrel {
namespace {

// An installer start that began before the close finishes before close() returns; after it,
// nothing starts and the transfers' token reads stopped.
TEST(CloseSignal, NothingStartsOnceClosedAndTheCloseWaitsForAStartUnderWay) {
  CloseSignal signal;
  EXPECT_FALSE(signal.token().stop_requested());
  std::promise<void> inside, release;
  std::thread starter([&] {
    EXPECT_TRUE(signal.run_unless_closed([&] {
      inside.set_value();
      release.get_future().wait();
    }));
  });
  inside.get_future().wait();
  std::atomic<bool> close_returned{false};
  std::thread closer([&] {
    signal.close();
    close_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(close_returned.load()) << "close() returned while a start was under way";
  release.set_value();
  starter.join();
  closer.join();

  EXPECT_TRUE(signal.closed());
  EXPECT_TRUE(signal.token().stop_requested());
  bool ran = false;
  EXPECT_FALSE(signal.run_unless_closed([&] { ran = true; }));
  EXPECT_FALSE(ran);
  signal.close();  // a second close changes nothing
  EXPECT_TRUE(signal.closed());
}

}  // namespace
}  // namespace kestrel
