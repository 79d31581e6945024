// Bounded ZIP reading over libzip: the caps against zip bombs live here.
#include "corvane/documents/zip_reader.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <memory>

#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

[[noreturn]] void fail_too_large(std::string_view why) {
  throw RuntimeError(fmt::format("The document is {}: {}.", TOO_LARGE_TO_PREVIEW, why));
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipReader::ZipReader(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller: libzip reads it in place and does not
  // free it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    // On success the archive owns the source; on failure it is still ours.
    if (archive_ == nullptr) zip_source_free(source);
  }
  if (archive_ == nullptr) {
    // Copied before zip_error_fini, since the text belongs to the error object and goes with it.
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw RuntimeError("The file is not a readable ZIP archive: " + reason + ".");
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > MAX_ZIP_MEMBERS) {
    // A constructor that throws never gets its destructor run, so the archive must be released
    // here.
    zip_discard(archive_);
    archive_ = nullptr;
    fail_too_large(fmt::format("it holds more than {} members", MAX_ZIP_MEMBERS));
  }
  entries_.reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    Entry entry;
    // An entry whose stat fails is still pushed, with an empty name and size 0. Skipping it would
    // shift later positions in entries_ away from libzip's own indices, which read_at and
    // entry_comment rely on.
    if (zip_stat_index(archive_, i, 0, &st) == 0) {
      if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) entry.name = st.name;
      if ((st.valid & ZIP_STAT_SIZE) != 0) entry.size = st.size;
    }
    // Must come before the push_back, while size() is still this entry's position and its name has
    // not been moved away. emplace ignores a name already present: for a, b, a the map holds a at
    // 0 and b at 1, and the second a can be read only through read_at(2).
    index_.emplace(entry.name, entries_.size());
    entries_.push_back(std::move(entry));
  }
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipReader::contains(std::string_view name) const { return index_.contains(std::string(name)); }

std::optional<std::string> ZipReader::read(std::string_view name) {
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) return std::nullopt;
  return read_at(found->second);
}

std::string ZipReader::comment() const {
  int length = 0;
  const char* text = zip_get_archive_comment(archive_, &length, ZIP_FL_ENC_RAW);
  return text == nullptr || length <= 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

std::string ZipReader::entry_comment(std::size_t index) const {
  zip_uint32_t length = 0;
  const char* text = zip_file_get_comment(archive_, index, &length, ZIP_FL_ENC_RAW);
  return text == nullptr ? std::string() : std::string(text, length);
}

std::string ZipReader::read_at(std::size_t index) {
  if (index >= entries_.size()) throw RuntimeError("A member that the archive does not list was asked for.");

  // Checked before decompressing anything: a declared size over the cap is
  // refused outright.
  const std::uint64_t declared = entries_[index].size;
  if (declared > MAX_MEMBER_BYTES) {
    fail_too_large(fmt::format("a member declares {} bytes, over the limit of {}", declared, MAX_MEMBER_BYTES));
  }
  // Cannot wrap: declared is already at most MAX_MEMBER_BYTES and inflated_ at most
  // MAX_INFLATED_BYTES. Reaching the total exactly is allowed, so five members of 10,485,760 bytes
  // fill the 52,428,800 and a sixth non-empty one is refused.
  if (inflated_ + declared > MAX_INFLATED_BYTES) {
    fail_too_large(fmt::format("its members inflate past {} bytes in total", MAX_INFLATED_BYTES));
  }

  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, index, 0));
  if (!file) {
    throw RuntimeError(fmt::format("A member cannot be opened: {}.", zip_error_strerror(zip_get_error(archive_))));
  }
  // The declared size may lie, so the bytes actually produced are counted
  // and the read stops as soon as they pass a cap.
  std::string content;
  std::string chunk(MEMBER_READ_CHUNK, '\0');
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      throw RuntimeError(fmt::format("A member is damaged: {}.", zip_error_strerror(zip_file_get_error(file.get()))));
    }
    if (got == 0) break;
    const auto produced = static_cast<std::uint64_t>(got);
    // Tested before the append, so content never grows past the cap; at most one chunk of 65,536
    // bytes is inflated beyond it.
    if (content.size() + produced > MAX_MEMBER_BYTES) {
      fail_too_large(fmt::format("a member inflates past the limit of {} bytes", MAX_MEMBER_BYTES));
    }
    if (inflated_ + content.size() + produced > MAX_INFLATED_BYTES) {
      fail_too_large(fmt::format("its members inflate past {} bytes in total", MAX_INFLATED_BYTES));
    }
    content.append(chunk.data(), static_cast<std::size_t>(produced));
  }
  // Charged once the member is complete; until then the loop adds content.size() separately. The
  // total never goes down, so reading one member twice charges it twice.
  inflated_ += content.size();
  return content;
}

}  // namespace corvane::documents
