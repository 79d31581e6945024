// The control channels' wire format (request parsing, reply reading and
// forming, lossy UTF-8 decoding) and the POSIX client exchange. The server
// lives in control_channel_server.cpp.
#include "corvane/control/control_channel.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/ucred.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvane/install/control_paths.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/utf8_repair.hpp"

namespace corvane::web {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

// The result is a view into the caller's buffer, so it is valid only as long as that buffer. Text
// that is empty or all whitespace gives an empty view.
std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITESPACE);
  return text.substr(first, last - first + 1);
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Only `text` is upper-cased, so `prefix` must be passed in upper case or nothing containing
// letters matches.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == prefix;
}

// Owns one descriptor, so every throw in exchange_line still closes the socket. Copying is deleted
// because two owners would close the same descriptor twice.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_error(int error) {
  // A socket time-out surfaces as EAGAIN, whose own text says nothing useful.
  if (error == EAGAIN || error == EWOULDBLOCK) return "timed out";
  return std::strerror(error);
}

// Serves failures after connecting too, such as a send or receive that fails, so callers of
// exchange_line catch one exception type. It never returns, which lets callers go on without an
// else branch.
[[noreturn]] void unreachable(const fs::path& path, const std::string& error) {
  throw ChannelTransportError("could not reach the control channel at " + path.string() + ": " + error);
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A zero time-out would mean "wait forever" to the socket layer.
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  timeval tv{};
  // Splits milliseconds into whole seconds and the remaining microseconds: 1500 ms becomes tv_sec
  // 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

ChannelRequest parse_request(std::string_view line) {
  const std::string_view stripped = strip(line);
  const auto end = stripped.find_first_of(WHITESPACE);
  // A line of one word has no argument, and an empty line ends here too, giving an empty verb.
  // Otherwise "  mint companion abc\n" becomes {"MINT", "companion abc"}, with the argument's case
  // kept.
  if (end == std::string_view::npos) return {upper(stripped), ""};
  return {upper(stripped.substr(0, end)), std::string(strip(stripped.substr(end)))};
}

ChannelRequest split_subject(std::string_view argument) {
  const std::string_view stripped = strip(argument);
  // Unlike parse_request, only a space separates here: a tab between two words leaves them
  // together in the subject.
  const auto space = stripped.find(' ');
  if (space == std::string_view::npos) return {upper(stripped), ""};
  return {upper(stripped.substr(0, space)), std::string(strip(stripped.substr(space + 1)))};
}

ChannelReply read_reply(std::string_view raw) {
  ChannelReply reply;
  reply.raw = std::string(raw);
  reply.ok = raw.starts_with("OK");
  // "OK\n" leaves the value unset, while "OK \n" sets it to an empty string, so a caller that
  // needs a value must check for both.
  if (raw.starts_with("OK ")) reply.value = std::string(strip(raw.substr(3)));
  std::string_view reason = strip(raw);
  // Drops the five letters of "ERROR" and the blanks after them: "error busy\n" gives "busy", and
  // a bare "ERROR\n" gives an empty reason. A successful reply keeps its whole stripped text as
  // the reason, so test `ok` first.
  if (starts_with_ignoring_case(reason, "ERROR")) reason = strip(reason.substr(5));
  reply.reason = std::string(reason);
  return reply;
}

std::string quoted_reply(std::string_view raw) { return quote_text(raw); }

std::string ok_reply() { return "OK\n"; }
std::string ok_reply(std::string_view value) { return "OK " + std::string(value) + "\n"; }
std::string error_reply(std::string_view reason) { return "ERROR " + std::string(reason) + "\n"; }

std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(__linux__)
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials) {
    return PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
  }
#elif defined(__APPLE__)
  xucred credentials{};
  socklen_t size = sizeof credentials;
  // cr_groups[0] is the effective group.
  if (::getsockopt(fd, 0, LOCAL_PEERCRED, &credentials, &size) == 0 && credentials.cr_version == XUCRED_VERSION &&
      credentials.cr_ngroups > 0) {
    PeerCredentials peer{credentials.cr_uid, credentials.cr_groups[0], std::nullopt};
    pid_t pid = 0;
    socklen_t pid_size = sizeof pid;
    // The process id comes from a second query. If that fails, the ids are still returned without
    // it, and asked_by_process then answers ASKED_BY_UNKNOWN.
    if (::getsockopt(fd, 0, LOCAL_PEERPID, &pid, &pid_size) == 0) peer.pid = pid;
    return peer;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

std::string asked_by_process(const std::optional<PeerCredentials>& peer) {
  if (!peer || !peer->pid) return std::string(ASKED_BY_UNKNOWN);
  std::string text = "process " + std::to_string(*peer->pid);
  std::string name;
#ifdef __linux__
  // The name is the program's own to choose: only safe characters of it
  // travel, and the dialog frames it as a program that is not the companion.
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(*peer->pid) + "/comm").c_str(), "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, comm) != nullptr) name = buffer;
    std::fclose(comm);
  }
#endif
  std::string kept;
  for (const char c : name) {
    if (c == '\n') break;
    const bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+';
    // Replacing a space with "?" keeps the name a single word in the request line: "my app\n"
    // becomes "my?app". When no name could be read, the text stays "process <pid>".
    kept += safe ? c : '?';
  }
  if (!kept.empty()) text += " " + kept.substr(0, 32);
  return text;
}

std::string exchange_line(const fs::path& socket_path, std::string_view line, std::chrono::milliseconds timeout,
                          const ListenerCheck& check_listener) {
  // A fallback directory someone else could have prepared is never trusted
  // with a request: the listener there might not be ours.
  if (auto problem = socket_dir_problem(socket_path)) throw ChannelTransportError(*problem);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The comparison is >= because the copy below includes the terminating NUL, which needs one byte
  // of sun_path beyond the path itself.
  if (path.size() >= sizeof address.sun_path) unreachable(socket_path, "the socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) unreachable(socket_path, os_error(errno));
  // The send time-out also bounds a connect that waits for a full queue.
  set_timeout(fd.get(), SO_SNDTIMEO, timeout);
  set_timeout(fd.get(), SO_RCVTIMEO, timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    unreachable(socket_path, os_error(errno));
  }
  // Before a byte is sent: a request can carry a nonce, and a reply a code.
  if (check_listener) {
    if (auto problem = check_listener(fd.get())) unreachable(socket_path, *problem);
  }

  std::string request(line);
  if (!request.ends_with('\n')) request += '\n';
  std::size_t sent = 0;
  // A stream socket may accept only part of the data, so the loop resumes at `sent`. An
  // interrupted call is retried, and each send has the full time-out to itself.
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a peer that has already closed show up as an EPIPE error here instead of
    // a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      unreachable(socket_path, os_error(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  char buffer[CONTROL_MESSAGE_LIMIT];
  ssize_t received;
  do {
    received = ::recv(fd.get(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) unreachable(socket_path, os_error(errno));
  // A peer that closes without replying gives zero bytes and thus an empty string, not an
  // exception. read_reply turns that into a reply that is not ok and has an empty reason, for
  // which callers supply their own text.
  return utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(received)));
}

}  // namespace corvane::web
