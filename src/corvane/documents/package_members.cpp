// What a package member is, told by its bytes alone: a name or an extension
// is only a label a producer picked, so text stored as "image1.png" is not
// an image. An image, font or printer setting is recognised by its
// structure, not just its first bytes, and one with bytes past its end is
// not recognised: whatever hides there is no part of what it shows.
#include "corvane/documents/package_members.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

std::uint64_t little(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint64_t big(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Chunks from the signature to IEND, and nothing after.
bool is_png(std::string_view bytes) {
  if (!bytes.starts_with("\x89PNG\r\n\x1a\n")) return false;
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint64_t length = big(bytes, at, 4);
    if (length > bytes.size() - at - 12) return false;
    const std::string_view type = bytes.substr(at + 4, 4);
    at += 12 + length;
    if (type == "IEND") return at == bytes.size();
  }
  return false;
}

// A JPEG ends at its end-of-image marker; some encoders pad with NULs.
bool is_jpeg(std::string_view bytes) {
  if (!bytes.starts_with("\xFF\xD8\xFF")) return false;
  const std::size_t last = bytes.find_last_not_of('\0');
  return last != std::string_view::npos && last >= 3 && bytes.substr(last - 1, 2) == "\xFF\xD9";
}

bool is_gif(std::string_view bytes) {
  return (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) && bytes.back() == ';';
}

// Formats that state their own length.
bool is_sized_image(std::string_view bytes) {
  if (bytes.size() >= 14 && bytes.starts_with("BM")) return little(bytes, 2, 4) == bytes.size();
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return little(bytes, 4, 4) + 8 == bytes.size();
  }
  // An enhanced metafile: its header record, its signature, its length.
  if (bytes.size() >= 88 && little(bytes, 0, 4) == 1 && bytes.substr(40, 4) == " EMF") {
    return little(bytes, 48, 4) == bytes.size();
  }
  // A Windows metafile, placeable or not: its length in 16-bit words.
  std::size_t header = 0;
  if (bytes.size() >= 22 && little(bytes, 0, 4) == 0x9AC6CDD7) header = 22;
  if (bytes.size() >= header + 18) {
    const std::uint64_t type = little(bytes, header, 2);
    const std::uint64_t header_words = little(bytes, header + 2, 2);
    if ((type == 1 || type == 2) && header_words == 9) return header + 2 * little(bytes, header + 6, 4) == bytes.size();
  }
  return false;
}

// Formats without a stated end: recognised by their header.
bool is_headed_image(std::string_view bytes) {
  return bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4)) ||
         bytes.starts_with(std::string_view("II\xBC\x01", 4)) || bytes.starts_with(std::string_view("\0\0\1\0", 4));
}

bool is_printable_tag(std::string_view tag) {
  for (const char c : tag) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

constexpr std::array<std::uint32_t, 4> FONT_VERSIONS = {0x00010000, 0x4F54544F /* OTTO */, 0x74727565 /* true */,
                                                        0x74797031 /* typ1 */};

// An OpenType or TrueType font: its table directory (a printable tag, a
// checksum, an offset and a length per table, tags ascending) and tables
// that reach the end of the file, padding aside. A font embedded in a
// document may have its first 32 bytes XORed with a key kept elsewhere;
// the records from the third on lie past them, their count gives the
// header's plain values, and those give the key bytes that hide the first
// record's extent. The second record's extent lies past the key.
bool is_font_file(std::string_view bytes) {
  constexpr std::size_t RECORDS_AT = 12;
  constexpr std::size_t NEEDED = 3;
  std::size_t plain = 0;
  std::uint64_t end = 0;
  std::string_view previous;
  for (std::size_t i = 2;; ++i) {
    const std::size_t at = RECORDS_AT + 16 * i;
    if (at + 16 > bytes.size()) break;
    const std::string_view tag = bytes.substr(at, 4);
    const std::uint64_t offset = big(bytes, at + 8, 4);
    const std::uint64_t length = big(bytes, at + 12, 4);
    if (!is_printable_tag(tag) || tag <= previous || offset > bytes.size() || length > bytes.size() - offset) break;
    previous = tag;
    end = std::max(end, offset + length);
    ++plain;
  }
  if (plain < NEEDED) return false;
  const std::uint64_t tables = plain + 2;
  std::uint64_t power = 1;
  std::uint64_t selector = 0;
  while (power * 2 <= tables) {
    power *= 2;
    ++selector;
  }
  // Bytes 4 to 11 of the header as they must read, then the key over them.
  std::string header;
  for (const std::uint64_t value : {tables, 16 * power, selector, tables * 16 - 16 * power}) {
    header += static_cast<char>((value >> 8) & 0xFF);
    header += static_cast<char>(value & 0xFF);
  }
  std::string first(bytes.substr(20, 8));
  const bool obfuscated = std::find(FONT_VERSIONS.begin(), FONT_VERSIONS.end(), big(bytes, 0, 4)) == FONT_VERSIONS.end();
  if (obfuscated) {
    for (std::size_t i = 0; i < 8; ++i) first[i] = static_cast<char>(first[i] ^ bytes[4 + i] ^ header[i]);
  } else if (bytes.substr(4, 8) != header) {
    return false;
  }
  end = std::max({end, big(first, 0, 4) + big(first, 4, 4), big(bytes, 36, 4) + big(bytes, 40, 4)});
  // Each table is padded to four bytes.
  return end <= bytes.size() && bytes.size() - end < 4;
}

bool is_font(std::string_view bytes) {
  if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return bytes.size() >= 12 && big(bytes, 8, 4) == bytes.size();
  // Embedded OpenType: its stated size and its magic number.
  if (bytes.size() >= 36 && little(bytes, 0, 4) == bytes.size() && little(bytes, 34, 2) == 0x504C) return true;
  return is_font_file(bytes);
}

// A printer's settings as Windows keeps them (DEVMODEW): a device name of
// 32 UTF-16 units, version fields, the structure's size and the size of
// the driver's own data after it, which together are the whole member.
constexpr std::size_t DEVMODE_SIZE_AT = 68;
constexpr std::size_t DEVMODE_FORM_NAME_AT = 102;
constexpr std::size_t DEVMODE_NAME_BYTES = 64;

bool is_printer_settings(std::string_view bytes) {
  if (bytes.size() < DEVMODE_SIZE_AT + 4) return false;
  const std::uint64_t size = little(bytes, DEVMODE_SIZE_AT, 2);
  const std::uint64_t driver = little(bytes, DEVMODE_SIZE_AT + 2, 2);
  return size >= DEVMODE_SIZE_AT + 4 && size + driver == bytes.size();
}

std::string utf16_name(std::string_view bytes, std::size_t at) {
  std::string name;
  for (std::size_t i = at; i + 1 < at + DEVMODE_NAME_BYTES && i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char32_t>(little(bytes, i, 2));
    if (unit == 0) break;
    // A lone surrogate stands for a character the name cannot show.
    append_utf8(name, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  return name;
}

// XML by its first character, after a byte-order mark and blanks; UTF-16
// XML without a mark shows as "<" beside a NUL.
bool is_xml(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  if (bytes.starts_with(std::string_view("<\0", 2)) || bytes.starts_with(std::string_view("\0<", 2))) return true;
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && bytes[first] == '<';
}

}  // namespace

MemberKind member_kind(std::string_view bytes) {
  if (is_xml(bytes)) return MemberKind::xml;
  if (is_png(bytes) || is_jpeg(bytes) || is_gif(bytes) || is_sized_image(bytes) || is_headed_image(bytes)) {
    return MemberKind::image;
  }
  if (is_font(bytes)) return MemberKind::font;
  if (is_printer_settings(bytes)) return MemberKind::printer_settings;
  return MemberKind::other;
}

std::string printer_settings_text(std::string_view bytes) {
  std::string text = utf16_name(bytes, 0);
  if (little(bytes, DEVMODE_SIZE_AT, 2) >= DEVMODE_FORM_NAME_AT + DEVMODE_NAME_BYTES) {
    text += '\n';
    text += utf16_name(bytes, DEVMODE_FORM_NAME_AT);
  }
  return text;
}

}  // namespace corvane::documents
