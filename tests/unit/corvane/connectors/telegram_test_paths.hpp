// Where the Telegram tests find the fake libtdjson and the real one, and a
// few helpers over the fake: its open instances and its request log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

std::filesystem::path fake_tdjson_path();
std::filesystem::path real_tdjson_path();

// Instances of the fake that are open now.
int fake_open_instances();
// The request types sent to the fake since the last reset, in order.
std::vector<std::string> fake_requests();
void reset_fake_requests();
// How many times `type` was requested since the last reset.
std::size_t fake_request_count(const std::string& type);
// The last setTdlibParameters the fake received.
nlohmann::json fake_parameters();
// Marks `session_dir` as signed in to user `user_id` of the fake's world.
// Renames the fake's chat of TDLib id `td_chat_id`, as another client would.
void rename_fake_chat(long long td_chat_id, const std::string& title);

void write_fake_session(const std::filesystem::path& session_dir, long long user_id = 1001);

}  // namespace corvane::testing
