// Bounded reading of a ZIP package held in memory (archives, DOCX, PPTX,
// XLSX). Every cap is enforced here, so no caller can inflate a zip bomb: a
// member count cap on opening, a per-member cap checked against the declared
// size before decompressing and against the bytes actually produced while
// decompressing, and a cap on all bytes inflated from one package. A member
// that breaks a cap is discarded whole; nothing truncated is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip;  // libzip's archive handle; libzip stays out of this header

namespace corvane::documents {

inline constexpr std::uint64_t MAX_MEMBER_BYTES = 10'485'760;
inline constexpr std::size_t MEMBER_READ_CHUNK = 65'536;
inline constexpr std::uint64_t MAX_INFLATED_BYTES = 50ULL * 1024 * 1024;
inline constexpr std::uint64_t MAX_ZIP_MEMBERS = 10'000;

// The start of every over-cap failure's message, so a log line says plainly
// why a document shows no preview.
inline constexpr std::string_view TOO_LARGE_TO_PREVIEW = "too large to preview";

class ZipReader {
 public:
  struct Entry {
    std::string name;
    std::uint64_t size = 0;  // uncompressed, as the central directory declares
  };

  // Opens the archive over `bytes`, which must outlive the reader. Throws
  // RuntimeError when the bytes are no readable archive or hold more than
  // MAX_ZIP_MEMBERS entries.
  explicit ZipReader(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Every entry, directories included, in the archive's order.
  const std::vector<Entry>& entries() const { return entries_; }

  bool contains(std::string_view name) const;

  // The member's whole content, or nullopt when there is no such member;
  // of several of that name, the first. Throws RuntimeError when a cap is
  // broken or the member is damaged.
  std::optional<std::string> read(std::string_view name);

  // The content of entry `index` of entries(), under the same caps.
  std::string read_at(std::size_t index);

  // The archive's comment and entry `index`'s comment, as stored.
  std::string comment() const;
  std::string entry_comment(std::size_t index) const;

 private:
  ::zip* archive_ = nullptr;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // name to its first entry
  std::uint64_t inflated_ = 0;
};

// How many of the archive's bytes belong to no member, nor to the central
// directory and end record that list them: bytes before the first member,
// between members, or after the end record and its comment, where a reader
// of the members sees nothing but another tool may find a file. Every byte
// counts when the layout cannot be followed, or when a member's local header
// disagrees with its directory entry (another name, method or size, which a
// reader walking local headers would take instead).
std::uint64_t zip_bytes_outside_members(std::string_view bytes);

}  // namespace corvane::documents
