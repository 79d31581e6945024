/*
 * Builds the commands and sentences that tell a person what to run or edit; it runs nothing and
 * writes no file. Paths to programs come from the running program's own link, with a bare name
 * when that cannot be read, while packaged installs get fixed names or menu entries. The settings
 * file's path is process-wide state behind one mutex: it has to be recorded before texts are
 * built, or they name a relative default.
 */
#include "corvane/install/install_commands.hpp"

#include <mutex>

#include "corvane/platform.hpp"

namespace corvane {

namespace fs = std::filesystem;

fs::path running_program() {
  std::error_code ec;
  // The link exists only where /proc does; elsewhere the read fails, and the empty path tells
  // callers to use a bare name.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return program;
}

std::string program_command(std::string_view name) {
  const fs::path self = running_program();
  if (self.empty()) return std::string(name);
  if (self.filename() == name) return self.string();
  const fs::path beside = self.parent_path() / name;
  std::error_code ec;
  // With an error code, a folder that cannot be inspected counts as not holding the program
  // instead of throwing.
  if (fs::is_regular_file(beside, ec)) return beside.string();
  return std::string(name);
}

// Unlike program_command, this does not look at the file's name: on a developer build it returns
// whichever program is running, so only the daemon should call it.
std::string daemon_command() {
  if (is_bundled()) return "corvane-app";
  const fs::path self = running_program();
  return self.empty() ? std::string("corvane-app") : self.string();
}

std::string companion_way_in(std::string_view action) {
  if (is_bundled()) {
    const std::string platform = current_platform();
    if (platform == "darwin") return "the Corvane menu-bar icon";
    if (platform == "win32") return "the Corvane tray icon";
    return "the Corvane entry in your applications menu";
  }
  // Appended in order: GCC 12 warns falsely at -O2 on a literal + string&&.
  std::string way = "`";
  way += program_command("corvane-companion");
  way += " --action ";
  way += action;
  way += "` in a terminal";
  return way;
}

std::string settings_page_off_advice(std::string_view app_command, std::string_view settings_file) {
  const std::string app(app_command);
  return "Corvane's settings page is off on this install. Sign in to a service from a terminal on this machine "
         "instead, for example with `" + app + " --gmail-oauth` (`" + app +
         " --help` lists the option for each service), or turn the page on by setting web.settings.enabled to "
         "true in " + std::string(settings_file) + " and restarting Corvane.";
}

namespace {

std::mutex& settings_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a bare reference, so callers take settings_file_mutex first and keep it while they use
// the path.
std::filesystem::path& recorded_settings_file() {
  static std::filesystem::path path;
  return path;
}

// "an" before a vowel sound: 'an "atlassian" section', 'a "google" section'.
std::string_view article_for(std::string_view word) {
  return !word.empty() && std::string_view("aeiouAEIOU").find(word.front()) != std::string_view::npos ? "an" : "a";
}

}  // namespace

void set_settings_file_for_texts(std::filesystem::path path) {
  std::lock_guard lock(settings_file_mutex());
  recorded_settings_file() = std::move(path);
}

std::filesystem::path settings_file_for_texts() {
  std::lock_guard lock(settings_file_mutex());
  const auto& path = recorded_settings_file();
  // Both branches yield a new path, so the caller's copy outlives the lock.
  return path.empty() ? std::filesystem::path("config/settings.yaml") : path;
}

std::string missing_bundle_advice(const std::filesystem::path& bundle_file, bool settings_page,
                                  std::string_view service, std::string_view section, std::string_view keys) {
  std::string text = "No organization config bundle is installed, so " + std::string(service) +
                     " has no OAuth app to sign in with. Write one to " + bundle_file.string() + " with " +
                     std::string(article_for(section)) + " \"" + std::string(section) + "\" section holding the " +
                     std::string(keys) + " of an app of your own (the README's \"Trying a connector: Gmail\" shows one)";
  if (settings_page) {
    text += ", or install one with \"Install Organization Config\u2026\" on the General tab of Corvane's settings page";
  }
  // The full stop comes last so that the text ends as one sentence with or without the settings
  // page clause.
  return text + ".";
}

}  // namespace corvane
