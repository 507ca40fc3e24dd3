// The core runtime's detached shutdown when the releasing thread finishes before its caller has
// returned: what was bound to the runtime's reactor goes on that thread, before the io_context.
#include "core/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <future>

namespace veskar {
namespace {

// A descriptor registered with the runtime's reactor, as a device's is; notes where and when it
// went.
struct BoundDescriptor {
  asio::posix::stream_descriptor descriptor;
  std::weak_ptr<CoreRuntime> runtime;
  std::promise<std::pair<std::thread::id, bool>> gone;  // the thread, and the runtime still there

  BoundDescriptor(std::shared_ptr<CoreRuntime> rt, int fd)
      : descriptor(rt->executor(), fd), runtime(rt) {}
  ~BoundDescriptor() { gone.set_value({std::this_thread::get_id(), !runtime.expired()}); }
};

TEST(CoreRuntimeTest, DetachedShutdownReleasesBoundObjectsOnItsThreadBeforeTheContext) {
  auto built = CoreRuntime::build();
  ASSERT_TRUE(built.ok()) << built.error();
  auto runtime = std::move(built).value();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto bound = std::make_shared<BoundDescriptor>(runtime, fds[0]);
  auto gone = bound->gone.get_future();
  ::close(fds[1]);

  // The caller waits inside the call until the releasing thread has done everything.
  CoreRuntime::register_owner();
  CoreRuntime::set_detach_hook(
      [] { EXPECT_TRUE(CoreRuntime::wait_for_owners(std::chrono::seconds(10))); });
  std::vector<std::shared_ptr<void>> leftovers;
  leftovers.push_back(
      std::move(bound));  // not through a braced list: its copy would outlive the call
  CoreRuntime::shutdown_detached(std::move(runtime), std::move(leftovers));
  CoreRuntime::set_detach_hook({});

  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [thread, runtime_there] = gone.get();
  EXPECT_NE(thread, std::this_thread::get_id()) << "released by the caller";
  EXPECT_TRUE(runtime_there) << "released after the io_context";
}

}  // namespace
}  // namespace veskar
