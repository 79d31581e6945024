/*
 * Turns a failed file operation into a sentence a person can act on. The full text joins the
 * caller's words and the system's reason to the advice, which looks first at what stands at the
 * path, then at the error code. The disk is queried only for a no-space error.
 */
#include "corvane/files/file_failure.hpp"

#include <sys/statvfs.h>

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool is_one_of(const std::error_code& error, std::initializer_list<std::errc> codes) {
  for (const auto code : codes) {
    if (error == code) return true;
  }
  return false;
}

// A disk can refuse a new file with space to spare: every inode is taken.
bool out_of_inodes(const fs::path& path) {
  struct statvfs disk {};
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Some file systems report zero total inodes because they have no fixed number, so zero doesn't
  // count as full; a failed query doesn't either.
  return ::statvfs(folder.c_str(), &disk) == 0 && disk.f_files > 0 && disk.f_favail == 0;
}

}  // namespace

std::string file_failure_advice(const fs::path& path, const std::error_code& error, std::string_view then) {
  const std::string next = ", then " + std::string(then) + ".";
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  const bool other_thing = type != fs::file_type::not_found && type != fs::file_type::regular &&
                           type != fs::file_type::symlink;
  // The codes catch what the type misses: for "a/b" where "a" is a regular file, nothing is found
  // at the path, yet the error is not_a_directory.
  if (other_thing || is_one_of(error, {std::errc::is_a_directory, std::errc::not_a_directory})) {
    return "Something other than a file is in its place: move it away" + next;
  }
  if (error == std::errc::read_only_file_system) {
    return "It is on a read-only file system: make that writable" + next;
  }
  if (is_one_of(error, {std::errc::permission_denied, std::errc::operation_not_permitted})) {
    return "Make it and its folder " + path.parent_path().string() + " writable for this user" + next;
  }
  // Must precede the general space check, which matches the same code and would advise freeing
  // space.
  if (error == std::errc::no_space_on_device && out_of_inodes(path)) {
    return "Its disk has no room for another file (every inode is taken): remove some files from it" + next;
  }
  if (is_one_of(error, {std::errc::no_space_on_device, std::errc::file_too_large})) {
    return "Free some space on its disk" + next;
  }
  return "Check it" + next;
}

std::string file_failure_text(std::string_view verb, const fs::path& path, std::string_view what,
                              const std::error_code& error) {
  return "Could not " + std::string(verb) + " " + path.string() + " (" + std::string(what) +
         "): " + error.message() + ". " + file_failure_advice(path, error);
}

}  // namespace corvane
