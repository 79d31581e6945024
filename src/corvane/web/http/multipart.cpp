// The multipart/form-data reader. Browsers write these bodies the same way
// every time (CRLF line ends, quoted parameters with '"', CR and LF
// percent-encoded, never backslash escapes), so anything that strays from
// that shape is refused rather than read generously: a lenient reader is
// where a crafted body makes two parsers disagree about a field.
#include "corvane/web/http/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvane::web {
namespace {

// Turns a form request's Content-Type value and body into a vector of parts, working on string
// views and copying out what it keeps. parse_multipart_form first gets the boundary through
// multipart_boundary, then walks the body from one boundary line to the next, handing each part's
// header block to read_part_headers. Both header paths share parse_header_value, so a Content-Type
// and a Content-Disposition follow the same quoting rules. Nothing is kept between calls, and a
// refusal is thrown, so a caller gets either the whole form or no parts.
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";
constexpr std::size_t MAX_BOUNDARY_CHARS = 70;

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct HeaderValue {
  std::string value;                                      // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  // Compares exactly, so `name` must be given in lower case. The pointer refers into params and
  // lasts only while this object lives and params is unchanged.
  const std::string* param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// "value; name=token; name="quoted"". A quoted value runs to the next '"'
// with no escapes, as browsers write it. `what` names the header in errors.
HeaderValue parse_header_value(std::string_view text, std::string_view what) {
  const auto malformed = [what] { return MultipartError("The " + std::string(what) + " header is malformed."); };
  HeaderValue out;
  std::size_t pos = text.find(';');
  // Without a ';' pos is npos, so the whole text becomes the value and the loop below is skipped.
  out.value = lower(trim(text.substr(0, pos)));
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past ';'
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos == text.size()) break;  // a trailing ';'
    const std::size_t equals = text.find('=', pos);
    const std::size_t next_semicolon = text.find(';', pos);
    // The '=' must come before the next ';', otherwise a bare word would borrow its value from a
    // later parameter: in "form-data; x; name=a" the '=' found for x lies past the second ';', so
    // the header is refused.
    if (equals == std::string_view::npos || equals > next_semicolon) throw malformed();
    const std::string name = lower(trim(text.substr(pos, equals - pos)));
    if (name.empty()) throw malformed();
    pos = equals + 1;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      // Searching for the closing quote rather than ';' keeps a semicolon inside quotes in the
      // value: filename="a;b.txt" yields a;b.txt.
      const std::size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) throw malformed();
      value = std::string(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      while (pos < text.size() && is_blank(text[pos])) ++pos;
      // pos must end on a ';' or at the end of the text, because the next round steps over one
      // character unseen.
      if (pos < text.size() && text[pos] != ';') throw malformed();
    } else {
      const std::size_t end = text.find(';', pos);
      value = std::string(trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
      pos = end;
    }
    // The first of a repeated parameter counts.
    if (!out.param(name)) out.params.emplace_back(name, std::move(value));
  }
  return out;
}

// Fills name, filename and content type from one part's header block
// (without its blank line).
void read_part_headers(std::string_view block, MultipartPart& part) {
  bool have_disposition = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    // The block arrives without its final CRLF, so the last line has none to find; min turns that
    // npos into the block's end.
    const std::size_t end = std::min(block.find(CRLF, pos), block.size());
    const std::string_view line = block.substr(pos, end - pos);
    pos = end + CRLF.size();
    // A leading space or tab would be a folded continuation of the previous header, which is
    // refused rather than joined.
    if (line.empty() || is_blank(line.front())) throw MultipartError("A form part has a malformed header line.");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw MultipartError("A form part has a header line without a name and colon.");
    }
    const std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (have_disposition) throw MultipartError("A form part has more than one Content-Disposition header.");
      have_disposition = true;
      const HeaderValue disposition = parse_header_value(value, "Content-Disposition");
      if (disposition.value != "form-data") throw MultipartError("A form part is not marked as form-data.");
      if (const auto* field = disposition.param("name")) part.name = *field;
      if (const auto* file = disposition.param("filename")) part.filename = *file;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  // Catches a missing Content-Disposition, one without a name parameter, and an empty name=""
  // alike.
  if (part.name.empty()) throw MultipartError("A form part has no field name.");
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
  const HeaderValue parsed = parse_header_value(content_type, "Content-Type");
  if (parsed.value != "multipart/form-data") throw MultipartError("The request body is not a multipart form.");
  const std::string* boundary = parsed.param("boundary");
  if (!boundary || boundary->empty()) throw MultipartError("The multipart form's Content-Type names no boundary.");
  if (boundary->size() > MAX_BOUNDARY_CHARS) {
    throw MultipartError("The multipart form's boundary is longer than 70 characters.");
  }
  // Returned with its case intact, since only names and the main value are lowered; the body is
  // searched for these exact bytes.
  return *boundary;
}

bool is_form_data(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';')))) == "multipart/form-data";
}

std::vector<MultipartPart> parse_multipart_form(std::string_view content_type, std::string_view body,
                                                const MultipartLimits& limits) {
  const std::string dash_boundary = "--" + multipart_boundary(content_type);
  if (body.size() > limits.max_body_bytes) {
    throw MultipartTooLargeError("The form body is larger than " + std::to_string(limits.max_body_bytes) +
                                 " bytes.");
  }
  // The leading CRLF belongs to the delimiter, not to the data before it, so a part's content ends
  // without that line break.
  const std::string delimiter = std::string(CRLF) + dash_boundary;

  // The first boundary line may start the body or follow a preamble.
  std::size_t pos = 0;
  if (body.substr(0, dash_boundary.size()) != dash_boundary) {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) throw MultipartError("The form body has no opening boundary line.");
    pos += CRLF.size();
  }

  std::vector<MultipartPart> parts;
  // On each entry pos is at the first '-' of a boundary line. With boundary X, an opening "--X"
  // line and the 40-byte header Content-Disposition: form-data; name="a", pos moves to 5,
  // header_end is 45 and content 49; the data "hi" puts next at 51, and pos becomes 53 for the
  // next round.
  for (;;) {
    pos += dash_boundary.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing line; the epilogue is ignored
    while (pos < body.size() && is_blank(body[pos])) ++pos;
    if (pos >= body.size()) throw MultipartError("The form body ends without its closing boundary line.");
    if (body.substr(pos, CRLF.size()) != CRLF) throw MultipartError("A boundary line is followed by unexpected text.");
    pos += CRLF.size();

    const std::size_t next = body.find(delimiter, pos);
    if (next == std::string_view::npos) throw MultipartError("The form body ends without its closing boundary line.");
    // A part without headers cannot carry the field name every part needs.
    if (body.substr(pos, CRLF.size()) == CRLF) throw MultipartError("A form part has no field name.");
    const std::size_t header_end = body.find(BLANK_LINE, pos);
    // The search for a blank line is not bounded by this part, so a hit at or past the next
    // delimiter, or overlapping it, doesn't count. Equality is allowed: the content is then empty.
    if (header_end == std::string_view::npos || next < header_end + BLANK_LINE.size()) {
      throw MultipartError("A form part's headers are not followed by a blank line.");
    }
    if (header_end - pos > limits.max_header_bytes) {
      throw MultipartTooLargeError("A form part's headers are longer than " +
                                   std::to_string(limits.max_header_bytes) + " bytes.");
    }
    // Tested only once another part has been found, so a form with exactly max_parts parts still
    // reaches its closing line and is accepted.
    if (parts.size() == limits.max_parts) {
      throw MultipartTooLargeError("The form has more than " + std::to_string(limits.max_parts) + " parts.");
    }
    MultipartPart part;
    read_part_headers(body.substr(pos, header_end - pos), part);
    const std::size_t content = header_end + BLANK_LINE.size();
    part.data = std::string(body.substr(content, next - content));
    parts.push_back(std::move(part));
    pos = next + CRLF.size();
  }
}

// The result points into `parts`, so the vector must outlive it and stay unmodified. Parts sharing
// a name are all kept by the parser; reaching the later ones means walking the vector.
const MultipartPart* find_form_part(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

}  // namespace corvane::web
