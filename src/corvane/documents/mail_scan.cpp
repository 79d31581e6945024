// An e-mail file (.eml), or a mailbox of them (mbox), scanned as the
// messages a mail reader shows: every header decoded (encoded words
// included), every part's content decoded from its transfer encoding and
// charset and scanned as content of its own, so an attachment inside is
// read by what it is or makes the scan partial. Flowed text is read as its
// reader joins it, soft line breaks undone.
// The raw message stays in the scanned text too, so nothing a lenient
// parse drops goes unread.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "corvane/documents/declared_charset.hpp"
#include "corvane/documents/extractors.hpp"

namespace corvane::documents {
namespace {

// Parts inside parts are read this deep; a hostile message may nest far
// deeper, and each level costs a frame here.
constexpr int MAX_PART_DEPTH = 32;

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

std::string take(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  g_free(text);
  return out;
}

bool equals_ascii_nocase(const char* value, std::string_view expected) {
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (text.size() != expected.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// Flowed text (format=flowed) as its reader shows it: a line ending in a
// blank runs on into the next of the same quote depth, without that blank
// when delsp=yes; quote marks and the blank that stuffs a line are
// dropped.
std::string unflowed(std::string_view text, bool delete_space) {
  std::string out;
  bool joining = false;
  std::size_t joining_depth = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    line.remove_prefix(depth);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (joining && depth != joining_depth) out += '\n';
    const bool flowed = line.ends_with(' ') && line != "-- ";
    if (flowed && delete_space) line.remove_suffix(1);
    out += line;
    if (!flowed) out += '\n';
    joining = flowed;
    joining_depth = depth;
  }
  return out;
}

class MailReader {
 public:
  explicit MailReader(const std::function<ScanText(std::string_view)>& scan_part) : scan_part_(scan_part) {}

  void headers(GMimeObject* object) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    const int count = list == nullptr ? 0 : g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      const char* name = g_mime_header_get_name(header);
      const char* value = g_mime_header_get_value(header);
      shown_ += std::string(name == nullptr ? "" : name) + ": " + (value == nullptr ? "" : value) + "\n";
    }
  }

  void message(GMimeMessage* message, int depth) {
    headers(GMIME_OBJECT(message));
    if (GMimeObject* body = g_mime_message_get_mime_part(message)) part(body, depth + 1);
  }

  void part(GMimeObject* object, int depth) {
    if (depth > MAX_PART_DEPTH) {
      if (unread_.empty()) unread_ = "parts nested too deeply to read";
      return;
    }
    headers(object);
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      add_text(g_mime_multipart_get_prologue(multipart));
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i) part(g_mime_multipart_get_part(multipart, i), depth + 1);
      add_text(g_mime_multipart_get_epilogue(multipart));
      return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      // A forwarded message: read as a message whatever its first header.
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) message(inner, depth);
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    if (GMIME_IS_TEXT_PART(object)) {
      // A charset label GMime's converters do not know (x-sjis, which mail
      // readers accept) is decoded here; one nobody decodes leaves the part
      // read by its bytes below, and said.
      const char* charset = g_mime_text_part_get_charset(GMIME_TEXT_PART(object));
      if (charset != nullptr && !reads_as_utf8(charset) && !gmime_converts(charset)) {
        if (std::optional<std::string> text = decode_charset(content_bytes(object), charset)) {
          add_scan(scan_part_(*text));
          return;
        }
        if (unread_.empty()) unread_ = "a part in the " + shown_label(charset) + " charset, which is not decoded";
      } else if (char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object))) {
        // Converted from the part's charset to UTF-8; a part GMime cannot
        // convert is read by its bytes below instead.
        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (type != nullptr && equals_ascii_nocase(g_mime_content_type_get_parameter(type, "format"), "flowed")) {
          const bool delete_space = equals_ascii_nocase(g_mime_content_type_get_parameter(type, "delsp"), "yes");
          add_scan(scan_part_(unflowed(take(text), delete_space)));
        } else {
          add_scan(scan_part_(take(text)));
        }
        return;
      }
    }
    if (g_mime_part_get_content(GMIME_PART(object)) == nullptr) return;
    add_scan(scan_part_(content_bytes(object)));
  }

  // A part's content, decoded from its transfer encoding.
  static std::string content_bytes(GMimeObject* object) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return {};
    Owned<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }

  static bool gmime_converts(const char* charset) {
    iconv_t converter = g_mime_iconv_open("UTF-8", charset);
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    g_mime_iconv_close(converter);
    return true;
  }

  ScanText result(std::string_view raw) {
    ScanText scan;
    scan.preview = shown_;
    scan.text = shown_ + "\n" + hidden_ + "\n" + std::string(raw);
    scan.complete = unread_.empty();
    if (!scan.complete) scan.unscanned = "Only partly scanned: the e-mail holds a part that is not read whole (" + unread_ + ")";
    return scan;
  }

 private:
  void add_text(const char* text) {
    if (text != nullptr && *text != '\0') shown_ += std::string(text) + "\n";
  }

  void add_scan(const ScanText& scan) {
    shown_ += scan.preview_text() + "\n";
    if (scan.text != scan.preview_text()) hidden_ += scan.text + "\n";
    if (!scan.complete && unread_.empty()) unread_ = scan.unscanned;
  }

  const std::function<ScanText(std::string_view)>& scan_part_;
  std::string shown_;   // what a mail reader shows
  std::string hidden_;  // scanned text of the parts beyond what they show
  std::string unread_;
};

}  // namespace

std::optional<ScanText> scan_mail(std::string_view bytes, const std::function<ScanText(std::string_view)>& scan_part,
                                  bool mailbox) {
  init_gmime();
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), mailbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  MailReader reader(scan_part);
  bool any = false;
  do {
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) break;
    reader.message(message.get(), 0);
    any = true;
  } while (mailbox && !g_mime_parser_eos(parser.get()));
  if (!any) return std::nullopt;
  return reader.result(bytes);
}

}  // namespace corvane::documents
