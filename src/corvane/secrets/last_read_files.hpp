// Files a source of live secrets reads again at every scan, with the text
// each held when last read. A read that fails or stalls answers with that
// text, so a secret never drops out of the check because the disk holding
// its file stopped answering; a read that finds no file forgets it.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class LastReadFiles {
 public:
  // The text `read` gives for `path` (nullopt: there is no file), kept as
  // the file's last read. When `read` throws, the reason is logged with
  // `what` (the file, by its name and path) and the last read is the answer.
  std::optional<std::string> read(const std::filesystem::path& path, std::string_view what,
                                  const std::function<std::optional<std::string>()>& read);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::string> last_;
};

}  // namespace corvane
