// The scripted Telegram world of the fake libtdjson: accounts (one with
// two-step verification, one without a last name, one that meets flood
// control), users, chats of every type (one archived, and a user and a
// channel that share the bare id 3002) and messages with media. Ids follow
// TDLib: a private chat's id is the user's, a basic group's is -id and a
// supergroup's or channel's is -(10^12 + id).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::fakes::tdjson {

inline constexpr std::int64_t CHANNEL_BASE = 1'000'000'000'000;
inline constexpr const char* LOGIN_CODE = "12345";

struct Account {
  std::string phone;
  std::int64_t user_id = 0;
  std::string password;  // empty: no two-step verification
  // A refusal of the code request: {code, message}; code 0 for none.
  int refusal_code = 0;
  std::string refusal_message;
};

struct World {
  std::vector<Account> accounts;
  std::map<std::int64_t, nlohmann::json> users;                  // user id -> user
  std::vector<nlohmann::json> chats;                             // the main list, in order
  std::vector<nlohmann::json> archived;                          // the archive list, in order
  std::map<std::int64_t, std::vector<nlohmann::json>> messages;  // chat id -> oldest first
  std::map<std::int64_t, nlohmann::json> supergroups;            // supergroup id -> supergroup
};

// The world every instance of the fake starts from; `fillers` more private
// chats with plain contacts follow the scripted ones.
World make_world(int fillers);

}  // namespace corvane::fakes::tdjson
