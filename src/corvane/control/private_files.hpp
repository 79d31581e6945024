// Files that carry a secret to a program Corvane starts. Every account on
// the machine can read every process's command line, so a sign-in link or a
// recovery code never goes into one: the program is pointed at a file only
// this account can read (mode 0600 in a fresh 0700 folder under the
// account's own runtime folder, else the temporary folder) and the file goes
// once the program is done with it. It refuses to write into a folder that
// is not this account's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::web {

// How long a browser gets to read a redirect page after its launcher
// returned: the launcher hands the file to a running browser and exits
// before the browser has read it.
inline constexpr std::chrono::seconds BROWSER_FILE_LIFETIME{120};

// One file in a folder of its own; both go with the object.
class PrivateFile {
 public:
  // Writes `contents` to a new file called `name` (mode 0600) in a new
  // folder (0700). Throws RuntimeError when it cannot.
  PrivateFile(std::string_view name, std::string_view contents);
  ~PrivateFile();
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Starts noticing reads of the file (Linux; elsewhere none are noticed).
  // Called before the program that reads it starts.
  void watch_reads();
  // The launcher returned. Reads until now were its own (a launcher may
  // read the page to learn its type), unless `count_earlier` says the
  // launcher was the reader itself.
  void handed_over(bool count_earlier);
  // Waits until the file was read since handed_over(), or `deadline`; true
  // when it was read.
  bool wait_for_read(std::chrono::steady_clock::time_point deadline);

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int watch_fd_ = -1;
  bool read_ = false;
};

// Removes the file and its folder after `delay`, or when the process ends,
// whichever comes first.
void remove_later(PrivateFile file, std::chrono::milliseconds delay);
// For a process about to end, whose exit waits for no thread: removes every
// file remove_later() still holds, each once it was read after its
// launcher returned, or at its removal time.
void remove_pending_private_files();

// An HTML page that forwards the browser to `url` at once (a link to
// follow by hand as well), sending no referrer.
std::string redirect_page(std::string_view url);

// Where the private folders are made: $XDG_RUNTIME_DIR when it is this
// account's own folder (0700), else the system's temporary folder.
std::filesystem::path private_files_base();

}  // namespace corvane::web
