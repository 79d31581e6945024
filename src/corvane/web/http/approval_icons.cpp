// The shield and connector icons as data URIs, looked up among the embedded
// resources. A missing icon yields "" so the page goes without it; nothing
// here ever fails a document build.
#include "corvane/web/http/approval_icons.hpp"

#include <array>
#include <map>
#include <mutex>

#include "corvane/crypto_util.hpp"
#include "corvane/embedded_resources.hpp"

namespace corvane::web {

namespace {

constexpr std::array<std::string_view, 3> SHIELD_CANDIDATES = {"icon_64.png", "icon_512.png", "icon_32.png"};

// Per-path cache: every card encodes the same few icons, so each is encoded
// once for the life of the process.
std::mutex cache_mutex;
std::map<std::string, std::string, std::less<>>& uri_cache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}

}  // namespace

std::optional<std::string> shield_icon_path() {
  for (std::string_view candidate : SHIELD_CANDIDATES) {
    if (find_resource(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> connector_icon_path(std::string_view connector) {
  if (connector.empty()) return std::nullopt;
  std::string path = "connector_icons/";
  path.append(connector).append(".png");
  if (!find_resource(path)) return std::nullopt;
  return path;
}

std::string icon_data_uri(const std::optional<std::string>& path) {
  if (!path) return {};
  {
    std::lock_guard lock(cache_mutex);
    auto it = uri_cache().find(*path);
    if (it != uri_cache().end()) return it->second;
  }
  std::string uri;
  if (auto bytes = find_resource(*path)) uri = "data:image/png;base64," + base64_encode(*bytes);
  // Two threads may encode the same icon at once; both results are equal, so
  // whichever lands first is kept.
  std::lock_guard lock(cache_mutex);
  return uri_cache().emplace(*path, std::move(uri)).first->second;
}

}  // namespace corvane::web
