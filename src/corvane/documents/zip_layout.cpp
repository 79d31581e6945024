// Accounting for every byte of a ZIP archive. libzip reads members through
// the central directory and skips whatever lies outside them; this walk
// follows the same directory to each local header and its data, and counts
// the bytes that none of them, nor the directory and its end records,
// cover.
#include "corvane/documents/zip_reader.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvane::documents {
namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_RECORD = 0x06054b50;
constexpr std::uint32_t ZIP64_END_RECORD = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint32_t DESCRIPTOR = 0x08074b50;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t LOCATOR_SIZE = 20;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint16_t HAS_DESCRIPTOR = 0x0008;

// Little-endian fields read with bounds checks; a read past the end marks
// the walk as lost instead of throwing.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t get(std::uint64_t at, int width) {
    if (at > bytes_.size() || bytes_.size() - at < static_cast<std::uint64_t>(width)) {
      lost_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }
  std::uint16_t u16(std::uint64_t at) { return static_cast<std::uint16_t>(get(at, 2)); }
  std::uint32_t u32(std::uint64_t at) { return static_cast<std::uint32_t>(get(at, 4)); }
  std::uint64_t u64(std::uint64_t at) { return get(at, 8); }
  std::string_view span(std::uint64_t at, std::uint64_t length) {
    if (at > bytes_.size() || bytes_.size() - at < length) {
      lost_ = true;
      return {};
    }
    return bytes_.substr(at, length);
  }
  std::uint64_t size() const { return bytes_.size(); }
  bool lost() const { return lost_; }

 private:
  std::string_view bytes_;
  bool lost_ = false;
};

// The end record whose comment runs exactly to the end of the bytes, or
// else the last one found (what follows its comment is outside).
std::optional<std::uint64_t> find_end_record(Bytes& bytes) {
  if (bytes.size() < END_RECORD_SIZE) return std::nullopt;
  std::optional<std::uint64_t> last;
  for (std::uint64_t at = bytes.size() - END_RECORD_SIZE + 1; at-- > 0;) {
    if (bytes.u32(at) != END_RECORD) continue;
    if (!last) last = at;
    if (at + END_RECORD_SIZE + bytes.u16(at + 20) == bytes.size()) return at;
  }
  return last;
}

// The ZIP64 values of a central entry's extra field, for the fields its
// header marks with all ones, in their fixed order.
struct Zip64Values {
  std::uint64_t compressed = 0;
  std::uint64_t local_offset = 0;
  bool wide = false;  // sizes are 8 bytes in a data descriptor
};

Zip64Values zip64_values(Bytes& bytes, std::uint64_t extra, std::uint64_t extra_length, std::uint64_t uncompressed,
                         std::uint64_t compressed, std::uint64_t offset) {
  Zip64Values values{compressed, offset, false};
  for (std::uint64_t at = extra; at + 4 <= extra + extra_length;) {
    const std::uint16_t id = bytes.u16(at);
    const std::uint16_t length = bytes.u16(at + 2);
    if (id == ZIP64_EXTRA) {
      std::uint64_t field = at + 4;
      values.wide = true;
      if (uncompressed == 0xFFFFFFFF) field += 8;
      if (compressed == 0xFFFFFFFF) {
        values.compressed = bytes.u64(field);
        field += 8;
      }
      if (offset == 0xFFFFFFFF) values.local_offset = bytes.u64(field);
      return values;
    }
    at += 4 + length;
  }
  return values;
}

}  // namespace

std::uint64_t zip_bytes_outside_members(std::string_view data) {
  Bytes bytes(data);
  const std::optional<std::uint64_t> end = find_end_record(bytes);
  if (!end) return bytes.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // [from, to)
  covered.emplace_back(*end, *end + END_RECORD_SIZE + bytes.u16(*end + 20));
  std::uint64_t entries = bytes.u16(*end + 10);
  std::uint64_t directory_size = bytes.u32(*end + 12);
  std::uint64_t directory = bytes.u32(*end + 16);
  if (*end >= LOCATOR_SIZE && bytes.u32(*end - LOCATOR_SIZE) == ZIP64_LOCATOR) {
    const std::uint64_t record = bytes.u64(*end - LOCATOR_SIZE + 8);
    if (bytes.u32(record) != ZIP64_END_RECORD) return bytes.size();
    covered.emplace_back(*end - LOCATOR_SIZE, *end);
    covered.emplace_back(record, record + 12 + bytes.u64(record + 4));
    entries = bytes.u64(record + 32);
    directory_size = bytes.u64(record + 40);
    directory = bytes.u64(record + 48);
  }
  covered.emplace_back(directory, directory + directory_size);

  std::uint64_t at = directory;
  for (std::uint64_t i = 0; i < entries && !bytes.lost(); ++i) {
    if (bytes.u32(at) != CENTRAL_HEADER) return bytes.size();
    const std::uint16_t flags = bytes.u16(at + 8);
    const std::uint16_t method = bytes.u16(at + 10);
    const std::uint32_t compressed = bytes.u32(at + 20);
    const std::uint32_t uncompressed = bytes.u32(at + 24);
    const std::uint16_t name_length = bytes.u16(at + 28);
    const std::uint16_t extra_length = bytes.u16(at + 30);
    const std::uint16_t comment_length = bytes.u16(at + 32);
    const std::string_view name = bytes.span(at + CENTRAL_HEADER_SIZE, name_length);
    const Zip64Values values = zip64_values(bytes, at + CENTRAL_HEADER_SIZE + name_length, extra_length, uncompressed,
                                            compressed, bytes.u32(at + 42));
    at += CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;

    const std::uint64_t local = values.local_offset;
    if (bytes.u32(local) != LOCAL_HEADER) return bytes.size();
    const std::uint16_t local_name_length = bytes.u16(local + 26);
    const std::uint32_t local_compressed = bytes.u32(local + 18);
    std::uint64_t data_end = local + LOCAL_HEADER_SIZE + local_name_length + bytes.u16(local + 28) + values.compressed;
    if ((flags & HAS_DESCRIPTOR) != 0) {
      const std::uint64_t sizes = values.wide ? 16 : 8;
      data_end += (bytes.get(data_end, 4) == DESCRIPTOR ? 8 : 4) + sizes;
    }
    const bool agrees = bytes.span(local + LOCAL_HEADER_SIZE, local_name_length) == name &&
                        bytes.u16(local + 8) == method &&
                        ((flags & HAS_DESCRIPTOR) != 0 || local_compressed == compressed);
    if (!agrees) return bytes.size();
    covered.emplace_back(local, data_end);
  }
  if (bytes.lost()) return bytes.size();

  std::sort(covered.begin(), covered.end());
  std::uint64_t outside = 0;
  std::uint64_t reached = 0;
  for (const auto& [from, to] : covered) {
    if (from > reached) outside += from - reached;
    reached = std::max(reached, to);
  }
  if (reached < bytes.size()) outside += bytes.size() - reached;
  return std::min<std::uint64_t>(outside, bytes.size());
}

}  // namespace corvane::documents
