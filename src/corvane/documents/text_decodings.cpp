// What the readers of plain text formats decode before a person sees it,
// which a raw scan of the characters misses:
// - a calendar or contact card (iCalendar, vCard, vCalendar 1.0) shows its
//   folded lines unfolded, quoted-printable values decoded and escapes
//   resolved, and opens a base64 value (a note, an attachment) as the file
//   it holds;
// - a Markdown viewer shows the page: escapes resolved, emphasis markers
//   gone from inside a word or number;
// - a mail reader shows a uuencoded block in a text body as the file it
//   holds; BinHex it also decodes, which is not done here, so it is said.
// Linear in the text.
#include "corvane/content/markdown_tree.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/extractors.hpp"

namespace corvane::documents {
namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_calendar_or_card(const std::vector<std::string_view>& lines) {
  for (const std::string_view line : lines) {
    const std::string upper = upper_ascii(line.substr(0, 16));
    if (upper.starts_with("BEGIN:VCALENDAR") || upper.starts_with("BEGIN:VCARD") || upper.starts_with("BEGIN:VEVENT") ||
        upper.starts_with("BEGIN:VTODO") || upper.starts_with("BEGIN:VJOURNAL")) {
      return true;
    }
  }
  return false;
}

// A property value's text escapes ("\n", "\,", "\;", "\\") resolved.
std::string unescaped_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out += next == 'n' || next == 'N' ? '\n' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Whether a property's parameters ("DESCRIPTION;ENCODING=QUOTED-PRINTABLE")
// say its value is quoted-printable; vCard 2.1 may name the encoding alone.
bool is_quoted_printable(std::string_view name_and_parameters) {
  return upper_ascii(name_and_parameters).find("QUOTED-PRINTABLE") != std::string::npos;
}

// Whether a property's parameters say its value is base64: "ENCODING=b"
// (vCard 3.0, iCalendar), "ENCODING=BASE64" or a bare "BASE64" (vCard 2.1).
bool is_base64(std::string_view name_and_parameters) {
  const std::string upper = upper_ascii(name_and_parameters);
  std::size_t start = upper.find(';');
  while (start != std::string::npos) {
    const std::size_t end = upper.find(';', start + 1);
    const std::string_view parameter =
        std::string_view(upper).substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    if (parameter == "ENCODING=B" || parameter == "ENCODING=BASE64" || parameter == "BASE64") return true;
    start = end;
  }
  return false;
}

// A base64 value's bytes; folding may leave blanks inside it.
std::optional<std::string> base64_value(std::string_view value) {
  std::string encoded;
  for (const char c : value) {
    if (c != ' ' && c != '\t') encoded += c;
  }
  return base64_decode_strict(encoded);
}

// Each property as "NAME;PARAMETERS: value", its lines unfolded (a line
// break followed by a blank continues the line) and, for a
// quoted-printable value, its soft line breaks joined and bytes decoded.
// A base64 value is a file of its own, which a reader opens as what its
// bytes are.
void calendar_text(const std::vector<std::string_view>& lines, TextDecodings& decoded) {
  std::vector<std::string> logical;
  for (const std::string_view line : lines) {
    if (!logical.empty()) {
      std::string& last = logical.back();
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        last += line.substr(1);
        continue;
      }
      const std::size_t colon = last.find(':');
      if (colon != std::string::npos && last.ends_with('=') && is_quoted_printable(std::string_view(last).substr(0, colon))) {
        last.pop_back();
        last += line;
        continue;
      }
    }
    logical.emplace_back(line);
  }
  std::string& out = decoded.text;
  for (const std::string& line : logical) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view head = std::string_view(line).substr(0, colon);
    const std::string_view value = std::string_view(line).substr(colon + 1);
    if (is_base64(head)) {
      if (std::optional<std::string> file = base64_value(value)) {
        decoded.files.push_back(*std::move(file));
      } else {
        decoded.damaged = true;
      }
      out += std::string(head) + ": " + std::string(value) + '\n';
      continue;
    }
    out += std::string(head) + ": " + unescaped_value(is_quoted_printable(head) ? decode_hex_escapes(value, '=') : value) + '\n';
  }
}

// "begin 644 name": a uuencoded file starts.
bool is_uuencode_start(std::string_view line) {
  if (!line.starts_with("begin ")) return false;
  std::size_t at = 6;
  std::size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') {
    ++at;
    ++digits;
  }
  return digits >= 3 && digits <= 4 && at < line.size() && line[at] == ' ';
}

// The bytes of a uuencoded block's lines, up to its "end".
std::string uudecoded(const std::vector<std::string_view>& lines, std::size_t& at) {
  std::string bytes;
  for (; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    if (line == "end") break;
    if (line.empty()) continue;
    const auto value = [](char c) { return static_cast<unsigned>(c - ' ') & 0x3F; };
    const std::size_t length = value(line[0]);
    std::string decoded;
    for (std::size_t i = 1; i < line.size() && decoded.size() < length; i += 4) {
      unsigned group = 0;
      for (std::size_t j = 0; j < 4; ++j) group = group << 6 | (i + j < line.size() ? value(line[i + j]) : 0);
      for (int shift = 16; shift >= 0 && decoded.size() < length; shift -= 8) decoded += static_cast<char>((group >> shift) & 0xFF);
    }
    bytes += decoded;
  }
  return bytes;
}

// The bytes of a "begin-base64" block's lines, up to its "====", or none
// when its base64 is damaged.
std::optional<std::string> base64_block(const std::vector<std::string_view>& lines, std::size_t& at) {
  std::string encoded;
  for (; at < lines.size() && lines[at] != "===="; ++at) encoded += lines[at];
  return base64_decode_strict(encoded);
}

// cmark's inline parsing grows faster than the text on a long paragraph
// full of delimiters, so the page is rendered a piece at a time, split at
// an empty line or a line end, where no inline construct joins text. A
// piece cut inside a line overlaps the next, so a number across the cut
// reads whole in one of them.
constexpr std::size_t MARKDOWN_PIECE = 8192;

// A parsed piece's text as its page shows it: inline text joined, each
// block and line on a line of its own.
void append_page_text(const MarkdownNode& node, std::string& out) {
  using Kind = MarkdownNode::Kind;
  switch (node.kind) {
    case Kind::Text:
    case Kind::Code:
      out += node.literal;
      return;
    case Kind::CodeBlock:
      out += node.literal;
      out += '\n';
      return;
    case Kind::SoftBreak:
    case Kind::LineBreak:
      out += '\n';
      return;
    default:
      break;
  }
  for (const MarkdownNode& child : node.children) append_page_text(child, out);
  switch (node.kind) {
    case Kind::Emph:
    case Kind::Strong:
    case Kind::Strikethrough:
    case Kind::Highlight:
    case Kind::Link:
      return;
    default:
      out += '\n';
  }
}
constexpr std::size_t MARKDOWN_OVERLAP = 64;

std::string markdown_page(std::string_view text) {
  std::string page;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + MARKDOWN_PIECE);
    std::size_t next = end;
    if (end < text.size()) {
      const std::string_view piece = text.substr(start, end - start);
      std::size_t cut = piece.rfind("\n\n");
      if (cut == std::string_view::npos || cut == 0) cut = piece.rfind('\n');
      if (cut != std::string_view::npos && cut > 0) {
        end = next = start + cut + 1;
      } else {
        next = end - MARKDOWN_OVERLAP;
      }
    }
    append_page_text(parse_markdown(text.substr(start, end - start)), page);
    start = next;
  }
  return page;
}

bool mentions_binhex(std::string_view line) {
  return upper_ascii(line).find("MUST BE CONVERTED WITH BINHEX") != std::string::npos;
}

}  // namespace

TextDecodings decode_text_forms(std::string_view text) {
  TextDecodings decoded;
  const std::vector<std::string_view> lines = physical_lines(text);
  if (is_calendar_or_card(lines)) calendar_text(lines, decoded);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (is_uuencode_start(lines[at])) {
      ++at;
      decoded.files.push_back(uudecoded(lines, at));
    } else if (lines[at].starts_with("begin-base64 ")) {
      ++at;
      if (std::optional<std::string> file = base64_block(lines, at)) {
        decoded.files.push_back(*std::move(file));
      } else {
        decoded.damaged = true;
      }
    } else if (mentions_binhex(lines[at])) {
      decoded.binhex = true;
    }
  }
  // The page a Markdown viewer shows; plain text renders as itself.
  if (text.find_first_of("\\*_`~=[") != std::string_view::npos) {
    const std::string page = markdown_page(text);
    if (!page.empty()) decoded.text += page;
  }
  return decoded;
}

}  // namespace corvane::documents
