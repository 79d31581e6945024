#include "corvane/call/principal.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <thread>

#include "corvane/call/principal_registry.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane {
namespace {

const Principal ALICE{"alice", "alice@example.com", "Alice", false};
const Principal BOB{"bob", "bob@example.com", "Bob", true};

TEST(CallContext, DefaultsWithoutAnyScope) {
  EXPECT_EQ(current_principal(), LOCAL_PRINCIPAL);
  EXPECT_EQ(current_principal().id, "local");
  EXPECT_FALSE(is_unattended());
  EXPECT_EQ(current_reason(), "");
}

TEST(CallContext, NestedScopesRestoreOuterValuesEvenWhenInnerThrows) {
  principal_scope outer(ALICE);
  reason_scope outer_reason("outer");
  try {
    principal_scope inner(BOB);
    unattended_scope unattended(true);
    reason_scope inner_reason("inner");
    EXPECT_EQ(current_principal(), BOB);
    EXPECT_TRUE(is_unattended());
    EXPECT_EQ(current_reason(), "inner");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_principal(), ALICE);
  EXPECT_FALSE(is_unattended());
  EXPECT_EQ(current_reason(), "outer");
}

TEST(CallContext, LeavingTheOutermostScopeRestoresTheDefault) {
  { principal_scope scope(BOB); }
  EXPECT_EQ(current_principal(), LOCAL_PRINCIPAL);
}

TEST(CallContext, BoundTaskRunsUnderTheCallersValuesOnAnotherThread) {
  std::function<CallContext()> task;
  {
    principal_scope scope(ALICE);
    unattended_scope unattended(true);
    reason_scope reason("checking mail");
    task = bind_call_context([] { return CallContext::capture(); });
  }
  CallContext seen;
  std::thread([&] { seen = task(); }).join();
  EXPECT_EQ(seen.principal, ALICE);
  EXPECT_TRUE(seen.unattended);
  EXPECT_EQ(seen.reason, "checking mail");
  // The calling thread is back to its defaults; the task left nothing behind.
  EXPECT_EQ(current_principal(), LOCAL_PRINCIPAL);
}

// Two requests under different principals, each handing work to the same
// pool while the other is in flight, never see each other's values.
TEST(CallContext, ConcurrentRequestsStayIsolatedThroughAPool) {
  WorkerPool pool("cv-test", 4);
  constexpr int ROUNDS = 200;
  std::barrier start(2);
  auto request = [&](const Principal& who, bool unattended, const std::string& reason) {
    principal_scope scope(who);
    unattended_scope u(unattended);
    reason_scope r(reason);
    start.arrive_and_wait();
    int mismatches = 0;
    for (int i = 0; i < ROUNDS; ++i) {
      auto seen = pool.submit([] { return CallContext::capture(); }).get();
      if (seen.principal != who || seen.unattended != unattended || seen.reason != reason) ++mismatches;
      if (current_principal() != who) ++mismatches;
    }
    return mismatches;
  };
  int alice_mismatches = -1;
  int bob_mismatches = -1;
  std::thread a([&] { alice_mismatches = request(ALICE, false, "alice's reason"); });
  std::thread b([&] { bob_mismatches = request(BOB, true, "bob's reason"); });
  a.join();
  b.join();
  EXPECT_EQ(alice_mismatches, 0);
  EXPECT_EQ(bob_mismatches, 0);
}

TEST(WorkerPool, SubmitCarriesResultsAndExceptions) {
  WorkerPool pool("cv-test", 2);
  EXPECT_EQ(pool.submit([] { return 6 * 7; }).get(), 42);
  auto failing = pool.submit([]() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(failing.get(), std::invalid_argument);
  // A task that throws through post does not take its thread down.
  pool.post([] { throw std::runtime_error("lost"); });
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(WorkerPool, RunsQueuedTasksBeforeStopping) {
  std::atomic<int> done{0};
  {
    WorkerPool pool("cv-test", 1);
    for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 50);
}

struct Store {
  int serial;
};

class PrincipalRegistryTest : public ::testing::Test {
 protected:
  int built_ = 0;
  PrincipalRegistry<Store> registry_{[this] { return std::make_shared<Store>(Store{++built_}); }};
};

TEST_F(PrincipalRegistryTest, EachPrincipalGetsItsOwnInstanceKeyedByIdOnly) {
  std::shared_ptr<Store> alice;
  std::shared_ptr<Store> bob;
  std::thread([&] {
    principal_scope scope(ALICE);
    alice = registry_.get();
  }).join();
  std::thread([&] {
    principal_scope scope(BOB);
    bob = registry_.get();
  }).join();
  EXPECT_NE(alice, bob);
  {
    // Same id, other labels: the same store.
    principal_scope scope(Principal{"alice", "other@example.com", "Someone else", true});
    EXPECT_EQ(registry_.get(), alice);
  }
  EXPECT_EQ(registry_.principal_ids(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(built_, 2);
}

TEST_F(PrincipalRegistryTest, DiscardWithoutIdDropsOnlyTheCurrentPrincipal) {
  principal_scope scope(ALICE);
  auto first = registry_.get();
  {
    principal_scope other(BOB);
    registry_.get();
  }
  registry_.discard();
  EXPECT_EQ(registry_.principal_ids(), std::vector<std::string>{"bob"});
  auto rebuilt = registry_.get();
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->serial, 3);
  registry_.discard("nobody");  // ignored
  registry_.discard("bob");
  EXPECT_EQ(registry_.principal_ids(), std::vector<std::string>{"alice"});
}

TEST_F(PrincipalRegistryTest, SetReplacesAndResetDropsAll) {
  auto built = registry_.get();
  auto installed = std::make_shared<Store>(Store{99});
  EXPECT_EQ(registry_.set(installed), installed);
  EXPECT_EQ(registry_.get(), installed);
  registry_.reset();
  EXPECT_TRUE(registry_.principal_ids().empty());
  EXPECT_NE(registry_.get(), installed);
}

TEST(PrincipalRegistry, FailingFactoryStoresNothingAndRetries) {
  int calls = 0;
  PrincipalRegistry<Store> registry([&]() -> std::shared_ptr<Store> {
    if (++calls == 1) throw std::runtime_error("first build fails");
    return std::make_shared<Store>(Store{calls});
  });
  EXPECT_THROW(registry.get(), std::runtime_error);
  EXPECT_TRUE(registry.principal_ids().empty());
  EXPECT_EQ(registry.get()->serial, 2);
}

TEST(ProgramVersion, SourceTreeBuildReportsDevVersion) {
  EXPECT_EQ(program_version(), "0.0.0.dev0");
}

}  // namespace
}  // namespace corvane
