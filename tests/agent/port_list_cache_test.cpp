#include "port_list_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "wait.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::testing::eventually;

namespace {

std::vector<PortInfo> one_port() {
    PortInfo port;
    port.device = "/dev/ttyACM0";
    return {port};
}

// The status page is rendered on the thread that serves every socket: asking
// for the ports must never wait for a listing, and a page reloaded in a loop
// must not list them each time.
TEST(PortListCache, NeverWaitsAndListsAtMostOncePerAge) {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> calls{0};
    PortListCache cache(
        [&] {
            ++calls;
            released.wait();
            return one_port();
        },
        1h);
    // The first listing is under way and stuck: the answer comes anyway.
    EXPECT_TRUE(eventually([&] { return calls == 1; }));
    EXPECT_FALSE(cache.latest().has_value());
    go.set_value();
    EXPECT_TRUE(eventually([&] { return cache.latest().has_value(); }));
    EXPECT_EQ(cache.latest()->front().device, "/dev/ttyACM0");
    for (int i = 0; i < 1000; ++i) cache.latest();
    EXPECT_EQ(cache.listings(), 1u);
    EXPECT_EQ(calls, 1);
}

TEST(PortListCache, AnOldListingIsRenewedAndAFailedOneKeepsTheLast) {
    std::atomic<bool> fail{false};
    PortListCache cache(
        [&] {
            if (fail) throw std::runtime_error("the system would not list its ports");
            return one_port();
        },
        0ms);
    EXPECT_TRUE(eventually([&] { return cache.latest().has_value(); }));
    fail = true;
    const std::size_t before = cache.listings();
    EXPECT_TRUE(eventually([&] {
        cache.latest();
        return cache.listings() > before + 1;
    }));
    ASSERT_TRUE(cache.latest());
    EXPECT_EQ(cache.latest()->size(), 1u);
}

}  // namespace
