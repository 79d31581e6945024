// The sentence for a file the daemon could not open, write or lock: what the
// file is, where it is, the system's reason, and what the person can do.
// Start-up refusals use it, so none reads as a library's "filesystem error:
// … [path]".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

// "Could not <verb> <path> (<what>): <reason>. <advice>", the advice chosen
// by the error: something else in the file's place, a refused or read-only
// place, a full disk, or anything else.
std::string file_failure_text(std::string_view verb, const std::filesystem::path& path, std::string_view what,
                              const std::error_code& error);

// The advice alone, for a refusal worded elsewhere: judged by what stands at
// `path` where no error code is known. Each ends "then <then>.".
std::string file_failure_advice(const std::filesystem::path& path, const std::error_code& error = {},
                                std::string_view then = "start Corvane again");

}  // namespace corvane
