// Release check against the release API, version ranking and the check
// cache file. Only fetch_latest_release throws; every caller-facing path
// turns failures into warnings and a cached or absent answer.
#include "corvane/web/settings/update_checker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/text/pcre2_handles.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.update_checker"); }

// GitHub's latest endpoint leaves out prereleases and answers with one object, while the list
// endpoint includes them and answers with an array. fetch_latest_release unpacks the two
// differently, so a path and its unpacking have to change together.
constexpr std::string_view STABLE_PATH = "/repos/corvane/corvane/releases/latest";
constexpr std::string_view BETA_PATH = "/repos/corvane/corvane/releases?per_page=1";
// A release object with its notes and asset list is far below this.
constexpr std::size_t MAX_RELEASE_RESPONSE_BYTES = 5 * 1024 * 1024;
// The tag goes into the cache file and the settings page; what follows a
// "+" is free text, so a release could otherwise carry megabytes there.
constexpr std::size_t MAX_TAG_BYTES = 128;
// A longer address is replaced by the fallback page, whereas a tag over its limit fails the check:
// the version is the answer itself, the link is not.
constexpr std::size_t MAX_RELEASE_URL_BYTES = 2048;

// Groups: major, minor, patch, stage, stage number, dev number.
constexpr const char* VERSION_PATTERN =
    R"(\Av?(\d+)\.(\d+)\.(\d+)(?:(a|b|rc)(\d+))?(?:\.dev(\d+))?(?:\+.*)?\z)";

// Either member may be left null when PCRE2 cannot create it. The constructor does not throw;
// parse_version tests both before use.
struct VersionRegex {
  pcre2::Code code;
  pcre2::MatchContext context;

  VersionRegex() {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // No UTF mode: a tag is outside text and may hold any bytes; \d then
    // means ASCII digits only, which is what the numbers must be.
    code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(VERSION_PATTERN), PCRE2_ZERO_TERMINATED, PCRE2_DOTALL,
                             &error_code, &error_offset, nullptr));
    context.reset(pcre2_match_context_create(nullptr));
    // Caps the work spent on one tag. A match that goes over the limit returns a negative code,
    // which parse_version treats like text that is no version.
    if (context) pcre2_set_match_limit(context.get(), 100'000);
  }
};

const VersionRegex& version_regex() {
  // Compiled on first use and then shared; C++ makes the setup of a local static happen once even
  // with several threads. What a match writes goes into match data of its own for each call.
  static const VersionRegex regex;
  return regex;
}

std::string_view strip_blanks(std::string_view text) {
  // Returns a view into the caller's text, which has to outlive the result. In "  v1.2.3\n" the
  // first kept index is 2 and the last is 7, so the length is 7 - 2 + 1 = 6.
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// Python's truthiness, as the cache's flags were always read.
bool truthy(const json& value) {
  // The text "false" counts as true because it is not empty, and null counts as false. The
  // branches go by type, since get<> of an unfitting type would throw.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The text under `key`, nullopt when absent or not a text.
std::optional<std::string> text_at(const json& object, std::string_view key) {
  // The type test comes first so that a release or cache of the wrong shape reads as absent. An
  // empty text is returned as such, so callers that need content test for it themselves.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const HttpClient& default_http_client() {
  // One client for all checkers that were given none in their options.
  static const HttpClient client;
  return client;
}

// "scheme://host:port" of an address the checker may ask: https, or http to
// this machine (a test's release server); nullopt for any other.
std::optional<std::string> release_origin(std::string_view address) {
  // Reduces an address to a text that can be compared. fetch_latest_release takes it from the
  // configured base address, and redirect_target holds every hop against it.
  const auto parsed = boost::urls::parse_uri(boost::core::string_view(address.data(), address.size()));
  // An address carrying a user name or password is refused along with those that do not parse or
  // name no host.
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::https) {
    if (scheme != boost::urls::scheme::http) return std::nullopt;
    const auto kind = parsed->host_type();
    const bool loopback = (kind == boost::urls::host_type::ipv4 && parsed->host_ipv4_address().is_loopback()) ||
                          (kind == boost::urls::host_type::ipv6 && parsed->host_ipv6_address().is_loopback()) ||
                          (kind == boost::urls::host_type::name && parsed->host_name() == "localhost");
    if (!loopback) return std::nullopt;
  }
  const auto encoded_host = parsed->encoded_host_address();
  std::string host(encoded_host.data(), encoded_host.size());
  // Host names do not depend on case, so they are lowered before the comparison.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool https = scheme == boost::urls::scheme::https;
  // Fills in the default port, so an https address with no port and the same one with :443 give
  // equal origins, and a redirect between them is followed.
  const std::uint16_t port = parsed->has_port() ? parsed->port_number() : (https ? 443 : 80);
  return fmt::format("{}://{}:{}", https ? "https" : "http", host, port);
}

// Other 3xx codes, such as 304, are not followed; they end up at the status check in
// fetch_latest_release and fail there.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Where a redirect from `from` leads, when it stays on `origin`; otherwise
// the check fails rather than ask another host or drop to plain http.
std::string redirect_target(const std::string& from, const HttpResponse& response, const std::string& origin) {
  const auto location = response.headers.find("location");
  // One error serves the three ways a redirect can lack an address: no header, a header that does
  // not parse, and one that cannot be resolved against the current address.
  const auto unusable = [] {
    return UpdateCheckerError("Could not reach GitHub Releases: the server answered a redirect without a usable address.");
  };
  if (location == response.headers.end()) throw unusable();
  const auto reference = boost::urls::parse_uri_reference(location->second);
  const auto base = boost::urls::parse_uri(from);
  boost::urls::url target;
  if (!reference || !base || !boost::urls::resolve(*base, *reference, target)) throw unusable();
  // A fragment is not part of what is sent to a server, so it is dropped before the address is
  // requested.
  target.remove_fragment();
  const std::string address(target.buffer().data(), target.buffer().size());
  // release_origin gives none for an address it does not accept, and none differs from every
  // origin, so such targets are refused by the same test.
  if (release_origin(address) != origin) {
    throw UpdateCheckerError("Could not reach GitHub Releases: the server redirected away from " + origin + ".");
  }
  return address;
}

// Written through a temporary file and a rename so that two checks saving at
// once leave one whole file, never an interleaving. Readable beyond the owner
// and without touching the directory's mode: the file holds no secret and
// the data root's mode belongs to the install.
void replace_file(const fs::path& path, const std::string& text) {
  // Named as an atomic write's, so a start removes one a kill left.
  const fs::path temp = temporary_path_for(path);
  // O_EXCL makes the open fail if the name already exists, so a temporary file of another check is
  // not written into. The process's umask narrows the mode.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw fs::filesystem_error("cannot create", temp, std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped. A call
  // interrupted by a signal before it wrote anything is simply repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, since either of them may overwrite errno.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      ::unlink(temp.c_str());
      throw fs::filesystem_error("cannot write", temp, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the rename has to wait for its
  // result; otherwise an incomplete file could replace a whole one.
  if (::close(fd) != 0) {
    const std::error_code error(errno, std::generic_category());
    ::unlink(temp.c_str());
    throw fs::filesystem_error("cannot write", temp, error);
  }
  std::error_code error;
  // Up to this step the old file at `path` is untouched, so any failure above leaves the previous
  // cache in place.
  fs::rename(temp, path, error);
  if (error) {
    ::unlink(temp.c_str());
    throw fs::filesystem_error("cannot replace", path, error);
  }
}

// Moves pos just on success. Reading two digits from "7:" stops at the colon and fails with pos
// unchanged, though `out` may already hold the 7, so callers must not use it after a false.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  const auto digits = text.substr(pos, count);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + count, out);
  if (ec != std::errc() || end != digits.data() + count) return false;
  pos += count;
  return true;
}

// `allowed` is a set of characters, not a sequence: "T " accepts either a T or a blank. A mismatch
// leaves pos alone, so a caller may ignore the result to make a character optional.
bool expect_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

// Turns a version into six numbers that compare in order. "v1.2.3rc4" gives 1, 2, 3,
// STAGE_RANK_RC, 4, NOT_DEV_BUILD, and "1.2.3.dev7" gives 1, 2, 3, STABLE_RANK, 0, 7. Text after a
// "+" is matched but does not take part.
std::optional<VersionKey> parse_version(std::string_view text) {
  const auto& regex = version_regex();
  // Without a usable pattern no text parses, so is_newer answers false and no update is offered.
  if (!regex.code || !regex.context) return std::nullopt;
  const std::string_view subject = strip_blanks(text);
  pcre2::MatchData data(pcre2_match_data_create_from_pattern(regex.code.get(), nullptr));
  if (!data) return std::nullopt;
  const int rc = pcre2_match(regex.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             data.get(), regex.context.get());
  // Covers a plain mismatch as well as errors such as the match limit being reached.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const auto group = [&](int n) -> std::optional<std::string_view> {
    // rc is one more than the highest group that matched. For "1.2.3" it is 4, so group 4 lies
    // beyond it; for "1.2.3.dev7" it is 7, and group 4 is inside but marked unset. Both tests are
    // needed.
    if (n >= rc || ovector[2 * n] == PCRE2_UNSET) return std::nullopt;
    return subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
  };
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits is an error here, which makes the whole version unrankable
    // instead of ranking it by a wrong value.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  VersionKey key{};
  for (int i = 0; i < 3; ++i) {
    // The three groups are mandatory in the pattern, so after a match they can be read without a
    // test.
    const auto value = number(*group(i + 1));
    if (!value) return std::nullopt;
    key[i] = *value;
  }
  key[3] = STABLE_RANK;
  key[4] = 0;
  if (const auto stage = group(4)) {
    key[3] = *stage == "a" ? STAGE_RANK_ALPHA : *stage == "b" ? STAGE_RANK_BETA : STAGE_RANK_RC;
    // Group 5 sits in the same optional part as group 4, so it is set whenever the stage is.
    const auto stage_number = number(*group(5));
    if (!stage_number) return std::nullopt;
    key[4] = *stage_number;
  }
  key[5] = NOT_DEV_BUILD;
  if (const auto dev = group(6)) {
    const auto dev_number = number(*dev);
    // The largest value stands for "not a dev build"; a dev number that
    // large cannot be ranked.
    if (!dev_number || *dev_number == NOT_DEV_BUILD) return std::nullopt;
    key[5] = *dev_number;
  }
  return key;
}

// With no `local`, the program's own version is used. The comparison is strict, and a version on
// either side that does not parse gives false, so equal or unreadable versions offer no update.
bool is_newer(std::string_view remote, std::optional<std::string_view> local) {
  const auto remote_key = parse_version(remote);
  const auto local_key = parse_version(local ? *local : std::string_view(program_version()));
  return remote_key && local_key && *remote_key > *local_key;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. At -1
  // microsecond, seconds is 0 and fraction -1; the correction makes them -1 and 999999, which
  // prints as 23:59:59.999999 on 1969-12-31.
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The fixed six-digit fraction and the +00:00 offset are a form that parse_utc_timestamp reads
  // back.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each call moves pos past what it accepted, and the chain stops at the first mismatch, so the
  // order of the calls is the format itself.
  if (!read_digits(text, pos, 4, year) || !expect_char(text, pos, "-") || !read_digits(text, pos, 2, month) ||
      !expect_char(text, pos, "-") || !read_digits(text, pos, 2, day) || !expect_char(text, pos, "T ") ||
      !read_digits(text, pos, 2, hour) || !expect_char(text, pos, ":") || !read_digits(text, pos, 2, minute) ||
      !expect_char(text, pos, ":") || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month, so 2026-02-30 is refused. A leap second written as 60 is
  // refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first digit counts 100000 microseconds and each further one a tenth of that: ".25" gives
    // 200000 + 50000. After six digits the scale is 0, so digits seven to nine are accepted but
    // add nothing.
    std::int64_t scale = 100'000;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += microseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
  }
  // A time without a zone keeps this zero and so reads as UTC.
  minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, pos, 2, offset_hours)) return std::nullopt;
    // The result is ignored on purpose of the format: both +02:00 and +0200 are read.
    expect_char(text, pos, ":");
    if (!read_digits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together, so -05:30 gives -330 minutes.
    offset = minutes(sign * (offset_hours * 60 + offset_minutes));
  }
  // Anything left over makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00.
  return time_point_cast<system_clock::duration>(local - offset);
}

// Trailing slashes go because the release paths begin with one. The clock is filled in if none was
// given, since the methods use it without a test.
UpdateChecker::UpdateChecker(UpdateCheckerOptions options) : options_(std::move(options)) {
  while (!options_.api_base_url.empty() && options_.api_base_url.back() == '/') options_.api_base_url.pop_back();
  if (!options_.clock) options_.clock = system_clock();
}

UpdateChecker::~UpdateChecker() = default;

// The option, when set, stands in for the program's version, so cached_result can be asked about
// another one.
std::string UpdateChecker::running_version() const {
  return options_.running_version ? *options_.running_version : program_version();
}

fs::path UpdateChecker::cache_path() const {
  return options_.cache_file.empty() ? data_dir() / UPDATE_CHECK_CACHE_FILE : options_.cache_file;
}

// Runs in stages that each throw UpdateCheckerError: check the configured address, follow
// redirects, check the status, parse the body, then pick out the fields. The cache is neither read
// nor written here; check_for_update does both.
LatestRelease UpdateChecker::fetch_latest_release(bool include_beta) const {
  const auto origin = release_origin(options_.api_base_url);
  if (!origin) {
    throw UpdateCheckerError("Could not reach GitHub Releases: the release API address is not an https address.");
  }
  // The client's own redirect handling is off because it would pass by redirect_target. Each hop
  // sends this same request with a new url, so the timeout is given afresh to every hop.
  HttpRequest request{.method = "GET",
                      .url = options_.api_base_url + std::string(include_beta ? BETA_PATH : STABLE_PATH),
                      .headers = {{"Accept", "application/vnd.github+json"}},
                      .timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS),
                      .follow_redirects = false,
                      .max_response_bytes = MAX_RELEASE_RESPONSE_BYTES};
  HttpResponse response;
  // Redirects are followed here, one hop at a time, so that each stays on
  // the configured host and scheme.
  for (long hops = 0;; ++hops) {
    try {
      const HttpClient& client = options_.http ? *options_.http : default_http_client();
      response = client.send(request);
    } catch (const HttpClientError& e) {
      throw UpdateCheckerError(std::string("Could not reach GitHub Releases: ") + e.what());
    }
    if (!is_redirect(response.status)) break;
    // Tested after a response has come in, so MAX_REDIRECTS redirects are followed and the next
    // one fails.
    if (hops == HttpClient::MAX_REDIRECTS) {
      throw UpdateCheckerError("Could not reach GitHub Releases: the server redirected too many times.");
    }
    request.url = redirect_target(request.url, response, *origin);
  }
  if (response.status < 200 || response.status >= 300) {
    throw UpdateCheckerError(
        fmt::format("Could not reach GitHub Releases: the server answered with HTTP status {}.", response.status));
  }
  json body;
  try {
    body = read_input_json(response.body);
  } catch (const InvalidValueError& e) {
    throw UpdateCheckerError(std::string("Malformed response from GitHub Releases: ") + e.what());
  }
  json release;
  // The beta list is asked for one entry, so its first element is the release; the stable answer
  // is the release itself.
  if (include_beta) {
    if (!body.is_array() || body.empty()) throw UpdateCheckerError("GitHub Releases list was empty");
    release = body.at(0);
  } else {
    release = std::move(body);
  }
  // Also gives none when the release is not an object, which ends the call here. The value() call
  // below would throw a JSON error on such a body.
  const auto tag = text_at(release, "tag_name");
  if (!tag || tag->empty()) throw UpdateCheckerError("GitHub Releases response had no tag_name");
  if (tag->size() > MAX_TAG_BYTES) {
    throw UpdateCheckerError(fmt::format("GitHub Releases response had a tag_name longer than {} bytes", MAX_TAG_BYTES));
  }
  const auto url = text_at(release, "html_url");
  const bool usable_url = url && !url->empty() && url->size() <= MAX_RELEASE_URL_BYTES;
  return LatestRelease{*tag, usable_url ? *url : std::string(REPO_RELEASES_URL_FALLBACK),
                       truthy(release.value("prerelease", json(false)))};
}

// Gives an object in every case, since callers add keys to it or search it by key. A missing file
// is normal and silent; an unreadable or malformed one is logged and treated as empty.
json UpdateChecker::read_cache() const {
  try {
    const fs::path path = cache_path();
    if (!fs::exists(path)) return json::object();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in || in.bad()) throw std::runtime_error("cannot read " + path.string());
    json cache = read_input_json(content.str());
    return cache.is_object() ? cache : json::object();
  } catch (const std::exception& e) {
    logger()->warn("Could not load update check cache: {}", e.what());
    return json::object();
  }
}

void UpdateChecker::save_cache(const json& cache) const {
  const fs::path path = cache_path();
  try {
    JsonStyle style;
    // Sorted keys make the text independent of the order in which the keys were set.
    style.sort_keys = true;
    style.indent = 2;
    replace_file(path, dump_json(cache, style));
  } catch (const std::exception& e) {
    // A filesystem error's what() may name the temporary file, so just its system message is taken
    // and put behind the name of the cache file.
    const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
    throw RuntimeError("Could not save " + path.string() + ": " +
                       (fs_error != nullptr ? fs_error->code().message() : std::string(e.what())) + ".");
  }
}

// Judges the cache against the version running now instead of storing a verdict, so an answer
// cached before an upgrade stops offering the version that has since been installed.
UpdateCheckResult UpdateChecker::cached_result(const json& cache) const {
  // A missing version becomes an empty text, which does not parse and therefore offers no update.
  std::string latest = text_at(cache, "latest_seen_version").value_or("");
  // Written by a checker that kept a tag of any length.
  if (latest.size() > MAX_TAG_BYTES) latest.clear();
  const auto skipped = text_at(cache, "skipped_version");
  const auto url = text_at(cache, "release_url");
  UpdateCheckResult result;
  result.latest_version = latest;
  result.release_url = url && !url->empty() ? *url : std::string(REPO_RELEASES_URL_FALLBACK);
  result.is_beta = cache.contains("is_beta") && truthy(cache.at("is_beta"));
  // A skip holds for one exact tag: after skipping v1.2.0, a later v1.2.1 is offered again. With
  // nothing skipped, the comparison is true and the version decides alone.
  result.is_update_available = is_newer(latest, running_version()) && skipped != latest;
  return result;
}

// Answers from the cache while it is fresh and of the right channel, otherwise asks the server.
// None comes back when the request fails and the cache belongs to another channel or has none
// recorded.
std::optional<UpdateCheckResult> UpdateChecker::check_for_update(bool force, bool include_beta) const {
  const std::string channel = include_beta ? "beta" : "stable";
  json cache = read_cache();
  const auto now = options_.clock->now();
  // A beta answer must not serve a stable check or the reverse, so a change of channel leads to a
  // request even if the last check was recent.
  const bool same_channel = text_at(cache, "channel") == channel;

  if (same_channel && !force && cache.contains("last_checked")) {
    // A last_checked that is no text or does not parse gives none, and so leads to a new request.
    const auto last = parse_utc_timestamp(text_at(cache, "last_checked").value_or(""));
    // A check time ahead of now means the clock moved back; trusting it would
    // keep the answer "fresh" for as long as the clock is off.
    if (last && *last <= now && now - *last < std::chrono::seconds(CHECK_INTERVAL_SECONDS)) {
      return cached_result(cache);
    }
  }

  LatestRelease release;
  try {
    release = fetch_latest_release(include_beta);
  } catch (const UpdateCheckerError& e) {
    logger()->warn("Update check failed: {}", e.what());
    // last_checked is left as it was after a failure, so a stale cache makes the next call try
    // again.
    if (same_channel && !cache.empty()) return cached_result(cache);
    return std::nullopt;
  }
  // Keys are set in the cache that was read, so skipped_version and remind_after survive a check.
  cache["last_checked"] = format_utc_timestamp(now);
  cache["channel"] = channel;
  cache["latest_seen_version"] = release.tag_name;
  cache["release_url"] = release.html_url;
  cache["is_beta"] = release.prerelease;
  // The answer is already in memory, so a cache that cannot be written costs a repeated request
  // later, not the result.
  try {
    save_cache(cache);
  } catch (const std::exception& e) {
    logger()->warn("Could not save update check cache: {}", e.what());
  }
  // A fresh answer takes the same path as a cached one, so a skipped version stays quiet here too.
  return cached_result(cache);
}

// Holds one version at a time, so a later skip replaces the earlier one. Unlike in
// check_for_update, a failed save reaches the caller, since the choice would otherwise be lost
// unnoticed.
void UpdateChecker::mark_skipped(const std::string& version) const {
  json cache = read_cache();
  cache["skipped_version"] = version;
  save_cache(cache);
}

void UpdateChecker::mark_remind_later() const {
  json cache = read_cache();
  // Stores the moment the pause ends and not its start, so should_notify_now needs no knowledge of
  // its length.
  cache["remind_after"] = format_utc_timestamp(options_.clock->now() + std::chrono::seconds(REMIND_LATER_SECONDS));
  save_cache(cache);
}

// A caller that already holds the cache passes it in and saves a read of the file. This looks at
// the reminder alone; whether there is an update, and whether it was skipped, is decided in
// cached_result.
bool UpdateChecker::should_notify_now(const json* cache) const {
  const json read = cache ? json() : read_cache();
  const json& source = cache ? *cache : read;
  const auto remind_after = text_at(source, "remind_after");
  if (!remind_after) return true;
  const auto until = parse_utc_timestamp(*remind_after);
  // A reminder time that cannot be parsed does not hold the notice back, and the pause ends at the
  // stored moment itself.
  return !until || options_.clock->now() >= *until;
}

}  // namespace corvane
