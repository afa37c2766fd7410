#include "sdk/backend/instance_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdk::backend {
namespace {

// eventLog records factory and Dispose calls in the order they happen.
struct eventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

class fakeInstance final : public Instance, public InstanceDisposer {
 public:
  fakeInstance(eventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Dispose() override { log_->add("dispose " + name_); }
  const std::string& name() const { return name_; }

 private:
  eventLog* log_;
  std::string name_;
};

std::string nameOf(const DataSourceInstanceSettings& s) {
  return std::to_string(s.ID) + "@" + std::to_string(s.LastUpdatedMs);
}

InstanceFactory countingFactory(eventLog* log) {
  return [log](const DataSourceInstanceSettings& s) -> sdk::Result<std::unique_ptr<Instance>> {
    log->add("create " + nameOf(s));
    return std::unique_ptr<Instance>(std::make_unique<fakeInstance>(log, nameOf(s)));
  };
}

PluginContext contextFor(int64_t id, int64_t lastUpdated, std::string url = "") {
  PluginContext c;
  DataSourceInstanceSettings s;
  s.ID = id;
  s.LastUpdatedMs = lastUpdated;
  s.URL = std::move(url);
  c.DataSourceInstanceSettings = s;
  return c;
}

std::string instanceName(const sdk::Result<std::shared_ptr<Instance>>& r) {
  if (!r.Ok()) return "error: " + r.error().Message();
  return dynamic_cast<const fakeInstance&>(*r.value()).name();
}

TEST(InstanceManager, CreatesOncePerDataSourceAndRenewsAfterSettingsChange) {
  eventLog log;
  InstanceManager m(countingFactory(&log));

  auto first = m.Get(contextFor(1, 100));
  EXPECT_EQ("1@100", instanceName(first));
  auto again = m.Get(contextFor(1, 100));
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(first.value().get(), again.value().get());
  EXPECT_EQ("2@100", instanceName(m.Get(contextFor(2, 100))));

  auto renewed = m.Get(contextFor(1, 200));
  EXPECT_EQ("1@200", instanceName(renewed));
  // An older time counts as a change too: any difference renews.
  EXPECT_EQ("1@150", instanceName(m.Get(contextFor(1, 150))));

  EXPECT_EQ((std::vector<std::string>{"create 1@100", "create 2@100", "dispose 1@100", "create 1@200",
                                      "dispose 1@200", "create 1@150"}),
            log.get());
  // A caller still holding the replaced instance can keep using it.
  EXPECT_EQ("1@100", instanceName(first));
}

TEST(InstanceManager, MissingSettingsAndFactoryErrors) {
  eventLog log;
  std::atomic<int> calls{0};
  InstanceManager m([&](const DataSourceInstanceSettings& s) -> sdk::Result<std::unique_ptr<Instance>> {
    if (calls++ == 0) return sdk::Error::Make("cannot make it");
    return std::unique_ptr<Instance>(std::make_unique<fakeInstance>(&log, nameOf(s)));
  });

  EXPECT_EQ("error: data source instance settings cannot be nil", instanceName(m.Get(PluginContext{})));
  EXPECT_EQ(0, calls.load());
  EXPECT_EQ("error: cannot make it", instanceName(m.Get(contextFor(3, 1))));
  // Nothing was cached by the failure: the next call tries again.
  EXPECT_EQ("3@1", instanceName(m.Get(contextFor(3, 1))));
  EXPECT_EQ(2, calls.load());
}

TEST(InstanceManager, RenewalWithoutDisposerAndFailureAfterDispose) {
  struct plain final : Instance {};
  std::atomic<int> created{0};
  bool fail = false;
  InstanceManager m([&](const DataSourceInstanceSettings&) -> sdk::Result<std::unique_ptr<Instance>> {
    if (fail) return sdk::Error::Make("bad settings");
    ++created;
    return std::unique_ptr<Instance>(std::make_unique<plain>());
  });
  ASSERT_TRUE(m.Get(contextFor(1, 1)).Ok());
  ASSERT_TRUE(m.Get(contextFor(1, 2)).Ok());
  EXPECT_EQ(2, created.load());
  fail = true;
  EXPECT_FALSE(m.Get(contextFor(1, 3)).Ok());
  // The failed renewal left no instance behind: the old settings do not bring
  // back the disposed one without a new creation.
  fail = false;
  ASSERT_TRUE(m.Get(contextFor(1, 2)).Ok());
  EXPECT_EQ(3, created.load());
}

TEST(InstanceManager, ConcurrentFirstCallsCreateOnce) {
  eventLog log;
  std::atomic<int> created{0};
  InstanceManager m([&](const DataSourceInstanceSettings& s) -> sdk::Result<std::unique_ptr<Instance>> {
    ++created;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::unique_ptr<Instance>(std::make_unique<fakeInstance>(&log, nameOf(s)));
  });
  constexpr int kThreads = 8;
  std::vector<const Instance*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = m.Get(contextFor(7, 1));
      got[i] = r.Ok() ? r.value().get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, created.load());
  for (const Instance* p : got) EXPECT_EQ(got[0], p);
  EXPECT_NE(nullptr, got[0]);
}

TEST(InstanceManager, SlowCreationDoesNotBlockOtherDataSources) {
  eventLog log;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  InstanceManager m([&](const DataSourceInstanceSettings& s) -> sdk::Result<std::unique_ptr<Instance>> {
    if (s.ID == 1) {
      entered.set_value();
      released.wait();
    }
    return std::unique_ptr<Instance>(std::make_unique<fakeInstance>(&log, nameOf(s)));
  });

  std::thread slow([&] { EXPECT_EQ("1@1", instanceName(m.Get(contextFor(1, 1)))); });
  entered.get_future().wait();
  auto other = std::async(std::launch::async, [&] { return instanceName(m.Get(contextFor(2, 1))); });
  bool finished = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  slow.join();
  ASSERT_TRUE(finished) << "data source 2 waited for data source 1's creation";
  EXPECT_EQ("2@1", other.get());
}

// Instances no call used for the idle time are disposed and dropped on a
// later call (the host never tells of a deleted data source); those in use
// stay, and a caller holding a dropped one may still use it.
TEST(InstanceManager, GivesBackIdleInstances) {
  eventLog log;
  std::chrono::steady_clock::time_point now{};
  InstanceManager m(countingFactory(&log), std::chrono::minutes(60), [&] { return now; });
  auto kept = m.Get(contextFor(1, 1));
  ASSERT_TRUE(m.Get(contextFor(2, 1)).Ok());
  ASSERT_TRUE(m.Get(contextFor(3, 1)).Ok());
  EXPECT_EQ(3u, m.Cached());

  now += std::chrono::minutes(40);
  ASSERT_TRUE(m.Get(contextFor(2, 1)).Ok());  // 2 is in use, 1 and 3 are not
  now += std::chrono::minutes(30);
  ASSERT_TRUE(m.Get(contextFor(2, 1)).Ok());
  EXPECT_EQ(1u, m.Cached()) << "1 and 3 were idle for 70 minutes";
  EXPECT_EQ((std::vector<std::string>{"create 1@1", "create 2@1", "create 3@1", "dispose 1@1",
                                      "dispose 3@1"}),
            [&] {
              auto events = log.get();
              // The two idle ones are disposed in the map's order.
              std::sort(events.begin() + 3, events.end());
              return events;
            }());
  EXPECT_EQ("1@1", instanceName(kept)) << "a caller holding a dropped instance keeps it";

  EXPECT_EQ("1@1", instanceName(m.Get(contextFor(1, 1))));
  EXPECT_EQ("create 1@1", log.get().back()) << "a later call makes a new one";
  EXPECT_EQ(2u, m.Cached());
}

}  // namespace
}  // namespace sdk::backend
