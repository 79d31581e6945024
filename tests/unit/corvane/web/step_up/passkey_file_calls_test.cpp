// Tests of passkey-file work off the loop: when the files do not answer
// within the stall limit the caller answers the stalled reply, and the work
// it gave up on changes nothing afterwards, whether it was under way or
// still waiting its turn. The pages' banner read of those files can be
// waited for while a disk holds it.
#include "corvane/web/step_up/passkey_file_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "corvane/connectors/stalling_mount.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/web/held_passkey_files.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

using corvane::testing::HeldPasskeyFiles;

WebAuthnCredential passkey(std::string id) {
  WebAuthnCredential credential;
  credential.credential_id = std::move(id);
  credential.public_key = "pQECAyYgASFYIA";
  return credential;
}

// What with_passkey_files answered for `work`, run on a loop of its own.
std::optional<HttpResponse> answer_of(std::function<std::optional<HttpResponse>()> work) {
  boost::asio::io_context io;
  std::optional<HttpResponse> answer;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, with_passkey_files(LOCAL_PRINCIPAL, passkey_files_stalled_reply("changed"), work),
                        [&](std::exception_ptr error, std::optional<HttpResponse> value) {
                          failure = error;
                          answer = std::move(value);
                        });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

class PasskeyFileCalls : public corvane::testing::InstalledLayout {};

TEST_F(PasskeyFileCalls, AnswersWhatTheWorkAnswersWhileTheFilesAnswer) {
  const auto answer = answer_of([] {
    add_credential(LOCAL_PRINCIPAL, passkey("kept"));
    return std::optional<HttpResponse>(HttpResponse::text(200, "done"));
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(list_credentials(LOCAL_PRINCIPAL).size(), 1u);
}

TEST_F(PasskeyFileCalls, WorkGivenUpOnChangesNothingOnceTheFilesAnswerAgain) {
  // Under way: it read, then the disk held it past the limit.
  std::promise<void> gate;
  auto started = std::make_shared<std::promise<void>>();
  auto wrote = std::make_shared<std::promise<bool>>();
  auto held_write = [opened = gate.get_future().share(), started, wrote]() -> std::optional<HttpResponse> {
    started->set_value();
    opened.wait();
    try {
      add_credential(LOCAL_PRINCIPAL, passkey("late"));
      wrote->set_value(true);
    } catch (const std::exception&) {
      wrote->set_value(false);
    }
    return HttpResponse::text(200, "added");
  };
  set_local_file_stall_limit_for_tests(HeldPasskeyFiles::STALL_LIMIT);
  const auto answer = answer_of(held_write);
  set_local_file_stall_limit_for_tests(LOCAL_FILE_STALL_LIMIT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(nlohmann::json::parse(answer->body).at("message"),
            "Corvane's passkey files in its data folder did not answer in time (a disk or network share that "
            "stopped answering, perhaps), so nothing was changed.");
  gate.set_value();
  auto written = wrote->get_future();
  ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(written.get()) << "the write went ahead after the answer said nothing changed";
  EXPECT_TRUE(list_credentials(LOCAL_PRINCIPAL).empty());

  // Waiting its turn behind a held call: it never starts.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    HeldPasskeyFiles held;
    const auto queued = answer_of([ran]() -> std::optional<HttpResponse> {
      ran->store(true);
      add_credential(LOCAL_PRINCIPAL, passkey("queued"));
      return std::nullopt;
    });
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, 503);
    held.release();
  }
  EXPECT_FALSE(ran->load());
  EXPECT_TRUE(list_credentials(LOCAL_PRINCIPAL).empty());
}

TEST_F(PasskeyFileCalls, AWriteTheDiskHeldPastTheLimitNeverReplacesTheFileOnceItAnswers) {
  namespace mount_testing = connectors::mount_testing;
  mount_testing::StallingMount share(home_.path() / "backing", home_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const corvane::testing::ScopedEnv home("HOME", (home_.path() / "share").string());
  const corvane::testing::ScopedEnv system("CORVANE_SYSTEM_ROOT", (home_.path() / "share").string());
  reset_cache();
  const auto file = authority_dir(LOCAL_PRINCIPAL) / CREDENTIALS_FILE_NAME;
  ASSERT_EQ(file.string().rfind((home_.path() / "share").string(), 0), 0u) << file;
  add_credential(LOCAL_PRINCIPAL, passkey("kept"));
  const std::string before = corvane::testing::read_file(file);

  // The disk stops taking changes once the work is under way, past the
  // check its writes make first: the write itself is held past the limit,
  // and the route answers that nothing was changed.
  std::optional<HttpResponse> answer;
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  {
    const mount_testing::ShortStallLimit limit(std::chrono::seconds(1));
    answer = answer_of([share = &share, stalled]() -> std::optional<HttpResponse> {
      stalled->store(share->stall_writes());
      write_authority_json(LOCAL_PRINCIPAL, CREDENTIALS_FILE_NAME,
                           nlohmann::ordered_json{{"credentials", nlohmann::ordered_json::array()}});
      return HttpResponse::text(200, "removed");
    });
  }
  ASSERT_TRUE(stalled->load());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);

  // The disk answers: the held write goes on, and must not replace the file.
  ASSERT_TRUE(share.answer());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stalled_file_calls() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stalled_file_calls(), 0u) << "the given-up write never ended";
  EXPECT_EQ(corvane::testing::read_file(file), before);
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path() << " was left behind";
  }
}

TEST_F(PasskeyFileCalls, ARefusalPastTheBoundOfStalledCallsNamesTheCredentialsFileInFull) {
  HeldPasskeyFiles held;
  // The rest of the bound: passkey work waiting its turn behind the held
  // call, each given up on at the limit and held until it ends.
  while (stalled_file_calls() < STALLED_FILE_CALLS_LIMIT) {
    const auto queued = answer_of([] { return std::optional<HttpResponse>(HttpResponse::text(200, "read")); });
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 503);
  }
  const auto credentials = authority_dir(LOCAL_PRINCIPAL) / std::string(CREDENTIALS_FILE_NAME);
  try {
    within_stall_limit("elsewhere", [] {});
    ADD_FAILURE() << "a file call started past the bound";
  } catch (const StalledFilesLimitError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("among them " + quote_text(credentials.string()) + ","));
  }
  held.release();
}

// A page's banner facts are read on a thread of their own, which a disk
// may hold; what changes the data directory under that read (a test's end)
// can wait for it all the same.
TEST_F(PasskeyFileCalls, TheBannerReadADiskHoldsIsWaitedForUntilItEnds) {
  namespace mount_testing = connectors::mount_testing;
  mount_testing::StallingMount share(home_.path() / "backing", home_.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  const corvane::testing::ScopedEnv home("HOME", (home_.path() / "share").string());
  reset_cache();
  ASSERT_TRUE(step_up_banner_read_ended_within(std::chrono::seconds(20))) << "an earlier read still runs";
  ASSERT_TRUE(share.stall());
  // Nothing read yet: no banner, and a read the share holds.
  EXPECT_EQ(step_up_banner(StepUpConfig{}), std::nullopt);
  EXPECT_FALSE(step_up_banner_read_ended_within(std::chrono::milliseconds(200)));

  ASSERT_TRUE(share.answer());
  EXPECT_TRUE(step_up_banner_read_ended_within(std::chrono::seconds(20))) << "the read never ended";
}

}  // namespace
}  // namespace corvane::web
