#include "sdk/httpclient/reply_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/memory_limits.h"
#include "sdk/httpclient/client.h"
#include "sdk/httpclient/reply_body.h"
#include "sdk/testing/http_server.h"

namespace sdk::httpclient {
namespace {

using namespace std::chrono_literals;
using sdk::testing::HttpServer;
using sdk::testing::Reply;
using sdk::testing::Request;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// waitUntil polls cond until it holds (the tests order threads by state,
// never by sleeping a guessed time); false after a minute.
template <typename Cond>
bool waitUntil(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ReplyBudget, GrantsWhatFitsAndRefusesTheRestWithoutWaiting) {
  ReplyBudget b(100);
  EXPECT_EQ(Grant::Granted, b.Take(0, 60, nullptr));
  EXPECT_EQ(Grant::Granted, b.Take(60, 40, nullptr)) << "exactly up to the limit";
  EXPECT_EQ(Grant::Refused, b.Take(100, 1, nullptr));
  EXPECT_EQ(100u, b.Used());
  EXPECT_EQ(1, b.Holders());
  BudgetWait forever;
  EXPECT_EQ(Grant::Refused, b.Take(0, 101, &forever)) << "more than the whole budget never waits";
  b.Give(100, 100);
  EXPECT_EQ(0u, b.Used());
  EXPECT_EQ(0, b.Holders());
}

// A body that holds memory while it is decoded (not waiting) makes others
// wait; its release lets them go on. When every holder waits, the largest is
// refused and the others then get what they asked for.
TEST(ReplyBudget, WaitsForHoldersAndRefusesTheLargestWhenAllWait) {
  ReplyBudget b(100);
  ASSERT_EQ(Grant::Granted, b.Take(0, 70, nullptr));  // a body being decoded
  BudgetWait forever;
  auto newcomer = std::async(std::launch::async, [&] { return b.Take(0, 50, &forever); });
  ASSERT_TRUE(waitUntil([&] { return b.Waiting() == 1; }));
  EXPECT_EQ(std::future_status::timeout, newcomer.wait_for(0s));
  b.Give(70, 70);
  EXPECT_EQ(Grant::Granted, newcomer.get());
  EXPECT_EQ(50u, b.Used());

  // Two bodies of 50 and 30 (with the 50 above: 80 of 100 used) both ask for
  // more: neither can go on until one gives up, and the larger does.
  ASSERT_EQ(Grant::Granted, b.Take(0, 30, nullptr));
  auto large = std::async(std::launch::async, [&] { return b.Take(50, 40, &forever); });
  ASSERT_TRUE(waitUntil([&] { return b.Waiting() == 1; }));
  EXPECT_EQ(std::future_status::timeout, large.wait_for(0s)) << "the 30 may still give memory back";
  auto small = std::async(std::launch::async, [&] { return b.Take(30, 25, &forever); });
  EXPECT_EQ(Grant::Refused, large.get());
  b.Give(50, 50);  // the refused body gives back what it held
  EXPECT_EQ(Grant::Granted, small.get());
  EXPECT_EQ(55u, b.Used());
  EXPECT_EQ(1, b.Holders());
}

TEST(ReplyBudget, AWaitEndsAtItsDeadlineOrWhenCancelled) {
  ReplyBudget b(10);
  ASSERT_EQ(Grant::Granted, b.Take(0, 10, nullptr));
  BudgetWait until;
  until.Deadline = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(Grant::TimedOut, b.Take(0, 5, &until));
  std::atomic<bool> cancel{false};
  const std::function<bool()> cancelled = [&] { return cancel.load(); };
  BudgetWait untilCancelled;
  untilCancelled.Cancelled = &cancelled;
  auto waiting = std::async(std::launch::async, [&] { return b.Take(0, 5, &untilCancelled); });
  ASSERT_TRUE(waitUntil([&] { return b.Waiting() == 1; }));
  cancel = true;
  EXPECT_EQ(Grant::Cancelled, waiting.get());
  EXPECT_EQ(0, b.Waiting());
  EXPECT_EQ(10u, b.Used());
}

TEST(ReplyBudget, BodiesChargeTheirPagesAndGiveThemBack) {
  ReplyBudget b(8 * kMiB);
  {
    ReplyBody body(&b);
    ASSERT_TRUE(body.Append(std::string(100000, 'x')));
    EXPECT_EQ(body.capacity(), b.Used());
    ReplyBody moved = std::move(body);
    EXPECT_EQ(moved.capacity(), b.Used()) << "a move keeps the charge";
    EXPECT_EQ(ReplyBody::Growth::OverBudget, moved.Grow(9 * kMiB, nullptr));
    EXPECT_EQ(100000u, moved.size()) << "a refused growth leaves the body as it was";
  }
  EXPECT_EQ(0u, b.Used());
  EXPECT_EQ(0, b.Holders());
}

// The memory bounds for the board sizes the README names.
TEST(MemoryLimits, DeriveFromTheMemoryPlannedFor) {
  struct Case {
    uint64_t memoryMiB;
    uint64_t budget, body, query, call;  // MiB
  } const cases[] = {
      {512, 64, 64, 32, 64},        {1024, 128, 128, 64, 128}, {2048, 256, 256, 128, 256},
      {8192, 384, 256, 128, 256},   {3072, 384, 256, 128, 256}, {65536, 384, 256, 128, 256},
      {64, 16, 16, 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.memoryMiB) + " MiB");
    const sdk::MemoryLimits l = sdk::LimitsFor(c.memoryMiB * kMiB);
    EXPECT_EQ(c.budget * kMiB, l.ReplyBudget);
    EXPECT_EQ(c.body * kMiB, l.ReplyBodyBytes);
    EXPECT_EQ(c.query * kMiB, l.QueryFrameBytes);
    EXPECT_EQ(c.call * kMiB, l.CallFrameBytes);
  }
  const sdk::MemoryLimits set = sdk::LimitsFor(8192 * kMiB, 40);
  EXPECT_EQ(40 * kMiB, set.ReplyBudget);
  EXPECT_EQ(40 * kMiB, set.ReplyBodyBytes) << "one body never needs more than the budget";
  EXPECT_EQ(256 * kMiB, set.CallFrameBytes);
  EXPECT_EQ(1024 * kMiB, sdk::LimitsFor(8192 * kMiB, 1024).ReplyBudget);
  EXPECT_EQ(256 * kMiB, sdk::LimitsFor(8192 * kMiB, 1024).ReplyBodyBytes);

  std::string fault;
  EXPECT_EQ(std::optional<uint64_t>(64), sdk::ParseReplyMemory(" 64 ", &fault));
  for (const char* bad : {"", "0", "-5", "1.5", "64MiB", "99999999999"}) {
    fault.clear();
    EXPECT_FALSE(sdk::ParseReplyMemory(bad, &fault).has_value()) << bad;
    EXPECT_NE(std::string::npos, fault.find("GF_PLUGIN_REPLY_MEMORY_MIB")) << bad;
  }
  const uint64_t planned = sdk::PlannedMemory();
  EXPECT_GT(planned, 0u);
  if (sizeof(void*) == 4) EXPECT_LE(planned, 3 * 1024 * kMiB);
}

std::unique_ptr<HttpServer> startServer(sdk::testing::Handler h) {
  auto server = HttpServer::Start(std::move(h));
  EXPECT_TRUE(server.Ok()) << server.error().Message();
  return server.Ok() ? std::move(server).value() : nullptr;
}

// An exchange whose body does not fit beside another query's waits for it,
// within its time limit, and fails as a timeout past it; one that could never
// fit fails at once, naming the budget.
TEST(Post, WaitsForTheReplyBudgetOrFails) {
  const std::string reply(kMiB, 'r');
  auto server = startServer([&](const Request&) {
    return Reply::Make(200, sdk::testing::Gzip(reply), {{"Content-Encoding", "gzip"}});
  });
  ASSERT_TRUE(server);
  ReplyBudget budget(2 * kMiB);
  Options opts;
  opts.Budget = &budget;
  opts.MaxBodyBytes = 2 * kMiB;
  opts.Timeout = 60s;

  ReplyBody decoding(&budget);  // another query's body, being decoded
  ASSERT_TRUE(decoding.Reserve(1536 * 1024));
  auto waiting = std::async(std::launch::async, [&] { return Post(server->URL(), "{}", opts); });
  ASSERT_TRUE(waitUntil([&] { return budget.Waiting() == 1; }));
  decoding.Release();
  Response r = waiting.get();
  ASSERT_EQ(Outcome::Ok, r.Kind) << r.Err.Message();
  EXPECT_EQ(reply, r.Body.view());
  EXPECT_LE(budget.Used(), 2 * kMiB);
  r.Body.Release();
  EXPECT_EQ(0u, budget.Used());

  ASSERT_TRUE(decoding.Reserve(1536 * 1024));
  opts.Timeout = 300ms;
  r = Post(server->URL(), "{}", opts);
  EXPECT_EQ(Outcome::Timeout, r.Kind) << r.Err.Message();
  EXPECT_EQ(504, r.ErrStatus);
  EXPECT_NE(std::string::npos, r.Err.Message().find("waiting for memory for the reply body"))
      << r.Err.Message();
  decoding.Release();

  opts.Timeout = 60s;
  opts.MaxBodyBytes = 4 * kMiB;  // a body may be larger than the budget left for it
  ReplyBudget small(512 * 1024);
  opts.Budget = &small;
  r = Post(server->URL(), "{}", opts);
  EXPECT_EQ(Outcome::OverBudget, r.Kind) << r.Err.Message();
  EXPECT_EQ(502, r.ErrStatus);
  EXPECT_FALSE(r.HaveReply);
  EXPECT_EQ(0u, r.Err.Message().find("reply body too large for the memory left")) << r.Err.Message();
  EXPECT_NE(std::string::npos, r.Err.Message().find("GF_PLUGIN_REPLY_MEMORY_MIB"));
  EXPECT_EQ(0u, small.Used()) << "a refused body gives its memory back";
}

}  // namespace
}  // namespace sdk::httpclient
