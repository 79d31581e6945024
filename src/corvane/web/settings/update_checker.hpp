// Whether a newer release has been published, on the stable or the beta
// channel: at most one release API request per channel per day, the answer
// kept in "update_check_cache.json" in the data directory together with a
// skipped version and a remind-later time. It never downloads or installs
// anything, and no network, API or format failure leaves it: those end as a
// logged warning and a cached or absent result.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/clock.hpp"
#include "corvane/errors.hpp"

namespace corvane {

class HttpClient;

inline constexpr int REQUEST_TIMEOUT_SECONDS = 10;
inline constexpr int CHECK_INTERVAL_SECONDS = 86'400;
inline constexpr int REMIND_LATER_SECONDS = 14'400;
// Ranks of pre-release stages "a", "b" and "rc"; a version without a stage
// ranks above all of them.
inline constexpr int STAGE_RANK_ALPHA = 1;
inline constexpr int STAGE_RANK_BETA = 2;
inline constexpr int STAGE_RANK_RC = 3;
inline constexpr int STABLE_RANK = 4;

inline constexpr std::string_view DEFAULT_RELEASE_API_URL = "https://api.github.com";
inline constexpr std::string_view REPO_RELEASES_URL_FALLBACK = "https://github.com/corvane/corvane/releases";
inline constexpr std::string_view UPDATE_CHECK_CACHE_FILE = "update_check_cache.json";

struct UpdateCheckResult {
  std::string latest_version;  // the tag as published, possibly with a leading "v"
  std::string release_url;
  bool is_beta = false;
  bool is_update_available = false;

  bool operator==(const UpdateCheckResult&) const = default;
};

// The one error of this module, raised only by fetch_latest_release.
class UpdateCheckerError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// (major, minor, patch, stage rank, stage number, dev number); the dev number
// of a version that is not a dev build is NOT_DEV_BUILD, so a release outranks
// its own dev builds. Compared element by element.
using VersionKey = std::array<std::uint64_t, 6>;
inline constexpr std::uint64_t NOT_DEV_BUILD = UINT64_MAX;

// The ranking key of "[v]X.Y.Z[(a|b|rc)N][.devN][+anything]" (blanks around
// it ignored); nullopt for any other text or a number too large to rank.
std::optional<VersionKey> parse_version(std::string_view text);

// True exactly when both versions parse and `remote` ranks above `local`
// (the running program's version when not given).
bool is_newer(std::string_view remote, std::optional<std::string_view> local = std::nullopt);

struct LatestRelease {
  std::string tag_name;
  std::string html_url;  // REPO_RELEASES_URL_FALLBACK when the release has none
  bool prerelease = false;
};

struct UpdateCheckerOptions {
  // Empty: UPDATE_CHECK_CACHE_FILE in data_dir(), resolved at each use.
  std::filesystem::path cache_file;
  // The release API's base address, without a trailing path.
  std::string api_base_url = std::string(DEFAULT_RELEASE_API_URL);
  std::shared_ptr<const Clock> clock = system_clock();
  // Null: a default HttpClient.
  std::shared_ptr<const HttpClient> http;
  // The version compared against releases; the running program's when unset.
  std::optional<std::string> running_version;
};

// Holds no lock: concurrent checks each read and write the whole cache file,
// and the last save wins.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options = {});
  ~UpdateChecker();

  // One release API request for the channel; throws UpdateCheckerError on
  // any transport, status or format failure.
  LatestRelease fetch_latest_release(bool include_beta = false) const;

  // The cached answer when fresh for the channel, else a new fetch; on a
  // failed fetch the same channel's cached answer, else nullopt. Never throws
  // for network, API or cache failures.
  std::optional<UpdateCheckResult> check_for_update(bool force = false, bool include_beta = false) const;

  // Records the version the person chose to skip. Both throw RuntimeError
  // naming the cache file when it cannot be saved.
  void mark_skipped(const std::string& version) const;
  // Records that no reminder is wanted for REMIND_LATER_SECONDS from now.
  void mark_remind_later() const;
  // False only while a recorded remind-later time lies in the future; reads
  // the cache file when no cache is given.
  bool should_notify_now(const nlohmann::json* cache = nullptr) const;

 private:
  std::filesystem::path cache_path() const;
  nlohmann::json read_cache() const;
  void save_cache(const nlohmann::json& cache) const;
  UpdateCheckResult cached_result(const nlohmann::json& cache) const;
  std::string running_version() const;

  UpdateCheckerOptions options_;
};

// ISO 8601 in UTC with microseconds and "+00:00", as the cache stores times.
std::string format_utc_timestamp(std::chrono::system_clock::time_point when);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]" (no offset: UTC);
// nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text);

}  // namespace corvane
