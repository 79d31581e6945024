// The bounded reading of a service's answer: a text filter in front of
// nlohmann's SAX reader, and a SAX handler that builds only what is kept.
// The JSON reader holds each text whole before handing it on, so a single
// text as long as the answer would cost as much as the answer; the filter
// cuts texts before the reader sees them, at a point where the cut still
// leaves valid JSON (never inside an escape, between the halves of a
// surrogate pair, or inside a UTF-8 sequence), and tells the handler which
// text it cut.
#include "corvane/call/answer_reader.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <istream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/call/answer_notes.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Bytes of the answer a broken one's log line shows.
constexpr std::size_t HEAD_BYTES = 200;
// How far the transfer may run ahead of the reader.
constexpr std::size_t CHANNEL_BYTES = 256 * 1024;
// A piece of an answer already in hand that the filter takes at once.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

// What a kept value costs beyond its text: the value itself, a string's or
// a container's own object, an object member's node.
constexpr std::size_t VALUE_COST = sizeof(json);
constexpr std::size_t STRING_COST = sizeof(std::string);
constexpr std::size_t CONTAINER_COST = 24;
constexpr std::size_t MEMBER_COST = 48;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length `text` is cut to for at most `limit` bytes: at a character
// boundary, and where it can at a multiple of four, so cut base64 still
// decodes.
std::size_t cut_length(const std::string& text, std::size_t limit) {
  std::size_t at = std::min(limit, text.size());
  std::size_t aligned = at;
  while (aligned > 0 && (aligned % 4 != 0 || is_continuation(text[aligned]))) --aligned;
  if (aligned + 16 >= at) return aligned;
  while (at > 0 && is_continuation(text[at])) --at;
  return at;
}

// The rest of a long text, read by the filter beside the JSON reader: the
// reader holds only its first PASSED_TEXT_BYTES. `text` starts with `front`
// bytes of room for the part the reader holds (decoded, it is never longer
// than the raw bytes it came from); `dropped` counts the raw bytes left out
// past the limit.
struct SideText {
  std::string text;
  std::size_t front = 0;
  std::size_t dropped = 0;
};

// A text passes to the JSON reader up to this many raw bytes; the rest of
// it is decoded here. The reader holds a text up to three times over while
// it reads it (its token, the token's raw form for error messages, a
// message quoting it), so only so much of a text reaches it.
constexpr std::size_t PASSED_TEXT_BYTES = 64 * 1024;
// A text read aside past this is given all the room it may fill.
constexpr std::size_t LARGE_TEXT_BYTES = 1 << 20;

// Passes JSON text on to the reader, the first PASSED_TEXT_BYTES of each
// text token and the rest decoded apart, up to `limit` bytes, then
// dropped; counts text tokens as the reader will (keys and values alike).
// A text is diverted only where that leaves valid JSON for the reader:
// never inside an escape, between the halves of a surrogate pair, or
// inside a UTF-8 sequence.
class TextFilter {
 public:
  explicit TextFilter(std::size_t limit) : limit_(limit) {}

  void run(std::string_view in, std::string& out) {
    std::size_t at = 0;
    while (at < in.size()) {
      // Runs without a quote or backslash pass, or go aside, whole.
      if (!in_text_) {
        const std::size_t quote = std::min(in.find('"', at), in.size());
        out.append(in.substr(at, quote - at));
        at = quote;
      } else if (side_ && !escaped_ && hex_left_ == 0) {
        const std::size_t special = std::min(in.find_first_of("\"\\", at), in.size());
        keep_aside(in.substr(at, special - at));
        at = special;
      } else if (!side_ && !escaped_ && hex_left_ == 0 && passed_ < PASSED_TEXT_BYTES) {
        const std::size_t special = std::min(in.find_first_of("\"\\", at), in.size());
        const std::size_t end = std::min(special, at + (PASSED_TEXT_BYTES - passed_));
        out.append(in.substr(at, end - at));
        passed_ += end - at;
        at = end;
        if (end != special) continue;
      }
      if (at < in.size()) step(in[at++], out);
    }
  }

  // The rest of text number `ordinal` (counting from 1) when it went aside.
  // Asked in order.
  std::optional<SideText> take_side(std::size_t ordinal) {
    while (!sides_.empty() && sides_.front().first < ordinal) sides_.pop_front();
    if (sides_.empty() || sides_.front().first != ordinal) return std::nullopt;
    SideText side = std::move(sides_.front().second);
    sides_.pop_front();
    return side;
  }

 private:
  // One byte, watching every state.
  void step(char c, std::string& out) {
    if (!in_text_) {
      if (c == '"') {
        in_text_ = true;
        passed_ = 0;
        ++texts_;
      }
      out.push_back(c);
      return;
    }
    if (side_) {
      if (escaped_) {
        escaped_ = false;
        decode_escape(c);
      } else if (hex_left_ > 0) {
        code_unit_ = code_unit_ * 16 + hex_value(c);
        if (--hex_left_ == 0) decode_code_unit();
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        if (high_surrogate_ != 0) keep_decoded(U'\uFFFD');
        sides_.emplace_back(texts_, std::move(*side_));
        side_.reset();
        in_text_ = false;
        out.push_back(c);
      } else {
        keep_aside(std::string_view(&c, 1));
      }
      return;
    }
    const bool divert = passed_ >= PASSED_TEXT_BYTES && !escaped_ && hex_left_ == 0 && !after_high_surrogate_ &&
                        !is_continuation(c) && c != '"';
    if (divert) {
      side_.emplace();
      side_->front = passed_;
      side_->text.assign(passed_, '\0');
      high_surrogate_ = 0;
      step(c, out);
      return;
    }
    out.push_back(c);
    ++passed_;
    if (escaped_) {
      escaped_ = false;
      if (c == 'u') {
        hex_left_ = 4;
        code_unit_ = 0;
      }
    } else if (hex_left_ > 0) {
      code_unit_ = code_unit_ * 16 + hex_value(c);
      if (--hex_left_ == 0) after_high_surrogate_ = code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_text_ = false;
    }
  }

  static unsigned hex_value(char c) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    return static_cast<unsigned>(digit & 0xF);
  }

  // Raw bytes of the text's rest, kept up to the limit.
  void keep_aside(std::string_view bytes) {
    std::string& text = side_->text;
    const std::size_t room = limit_ > text.size() ? limit_ - text.size() : 0;
    const std::size_t kept = std::min(room, bytes.size());
    // A text this long takes its whole room at once: grown by doubling it
    // would hold up to twice what it keeps.
    if (text.size() + kept > text.capacity() && text.size() >= LARGE_TEXT_BYTES) text.reserve(limit_);
    text.append(bytes.substr(0, kept));
    side_->dropped += bytes.size() - kept;
  }

  void keep_decoded(char32_t code_point) {
    std::string encoded;
    append_utf8(encoded, code_point);
    keep_aside(encoded);
  }

  void decode_escape(char c) {
    static constexpr std::string_view FROM = "\"\\/bfnrt";
    static constexpr std::string_view TO = "\"\\/\b\f\n\r\t";
    if (c == 'u') {
      hex_left_ = 4;
      code_unit_ = 0;
      return;
    }
    if (high_surrogate_ != 0) {
      keep_decoded(U'\uFFFD');
      high_surrogate_ = 0;
    }
    const std::size_t found = FROM.find(c);
    if (found == std::string_view::npos) {
      keep_decoded(U'\uFFFD');
    } else {
      keep_aside(TO.substr(found, 1));
    }
  }

  void decode_code_unit() {
    const unsigned unit = code_unit_;
    if (high_surrogate_ != 0) {
      const unsigned high = high_surrogate_;
      high_surrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        keep_decoded(static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
        return;
      }
      keep_decoded(U'\uFFFD');
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      keep_decoded(U'\uFFFD');
    } else {
      keep_decoded(static_cast<char32_t>(unit));
    }
  }

  std::size_t limit_;
  bool in_text_ = false;
  bool escaped_ = false;
  int hex_left_ = 0;
  unsigned code_unit_ = 0;
  bool after_high_surrogate_ = false;
  unsigned high_surrogate_ = 0;  // while decoding aside: a high half waiting for its low half
  std::size_t passed_ = 0;
  std::size_t texts_ = 0;
  std::optional<SideText> side_;
  std::deque<std::pair<std::size_t, SideText>> sides_;
};

// The JSON text, filtered, as the reader's stream. `next` hands on the
// next piece of the answer, or none at its end.
class FilteredBuffer : public std::streambuf {
 public:
  FilteredBuffer(std::function<std::optional<std::string_view>()> next, TextFilter& filter)
      : next_(std::move(next)), filter_(filter) {}

 protected:
  int_type underflow() override {
    for (;;) {
      const auto piece = next_();
      if (!piece) return traits_type::eof();
      out_.clear();
      filter_.run(*piece, out_);
      if (out_.empty()) continue;
      setg(out_.data(), out_.data(), out_.data() + out_.size());
      return traits_type::to_int_type(out_.front());
    }
  }

 private:
  std::function<std::optional<std::string_view>()> next_;
  TextFilter& filter_;
  std::string out_;
};

// Builds the kept value from the reader's events.
class BoundedBuilder {
 public:
  BoundedBuilder(const AnswerBounds& bounds, TextFilter& filter) : bounds_(bounds), filter_(filter) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return scalar(json(value)); }
  bool binary(json::binary_t&) { return scalar(json(nullptr)); }

  bool string(std::string& value) {
    const std::size_t ordinal = ++texts_;
    std::optional<std::size_t> filtered;
    if (auto side = filter_.take_side(ordinal)) {
      join(value, *side);
      if (side->dropped > 0) filtered = side->dropped;
    }
    if (!admit(false)) return true;
    const std::size_t room = spent_ < bounds_.keep_bytes ? bounds_.keep_bytes - spent_ : 0;
    const std::size_t limit = std::min(std::max(room, ANSWER_SHORT_TEXT), bounds_.text_bytes);
    std::size_t dropped = filtered.value_or(0);
    if (value.size() > limit || filtered) {
      const std::size_t keep = cut_length(value, std::min(limit, value.size()));
      dropped += value.size() - keep;
      value.resize(keep);
      // Given back only where much is left over: shrinking copies the text.
      if (value.capacity() > keep + keep / 4 + 64) value.shrink_to_fit();
      ++cuts_.texts;
      cuts_.text_bytes += dropped;
    }
    spent_ += STRING_COST + value.size();
    place(json(std::move(value)));
    return true;
  }

  bool key(std::string& name) {
    const std::size_t ordinal = ++texts_;
    const auto side = filter_.take_side(ordinal);
    const bool filtered = side.has_value();
    Frame& top = stack_.back();
    member_kept_ = false;
    if (top.value == nullptr) return true;
    if (top.kept >= ANSWER_MEMBER_LIMIT || spent_ >= 2 * bounds_.keep_bytes) {
      ++cuts_.members;
      return true;
    }
    if (name.size() > ANSWER_SHORT_TEXT || filtered) name.resize(cut_length(name, ANSWER_SHORT_TEXT));
    member_kept_ = true;
    key_ = std::move(name);
    return true;
  }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t spent() const { return spent_; }
  const std::string& error() const { return error_; }
  json take() { return std::move(root_); }
  AnswerCuts take_cuts() {
    for (auto& [name, count] : dropped_) cuts_.lists.emplace_back(name, count);
    return std::move(cuts_);
  }

 private:
  struct Frame {
    json* value;  // null when the container is not kept
    bool array;
    std::string name;
    std::size_t limit;
    std::size_t kept = 0;
  };

  // `value` (the part of a long text the reader held) followed by the rest
  // the filter read aside, in the room it left at the front: no second
  // copy of a long text is made.
  static void join(std::string& value, SideText& side) {
    std::string& text = side.text;
    const std::size_t start = side.front - std::min(side.front, value.size());
    std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(side.front - start), text.begin() + start);
    text.erase(0, start);
    // Raw bytes went aside unchecked: what is not UTF-8 reads as U+FFFD.
    std::size_t at = side.front - start;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) < 0x80 || utf8_sequence_length(text, at) != 0)) {
      at += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : utf8_sequence_length(text, at);
    }
    if (at < text.size()) {
      std::string mended = text.substr(0, at);
      while (at < text.size()) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
          mended += "\xEF\xBF\xBD";
          ++at;
        } else {
          mended.append(text, at, length);
          at += length;
        }
      }
      text = std::move(mended);
    }
    value = std::move(text);
  }

  // Whether the next value of the open container is kept; counts what is
  // left out.
  bool admit(bool container) {
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    if (top.value == nullptr) return false;
    if (top.array) {
      if (top.kept >= top.limit || spent_ >= bounds_.keep_bytes) {
        count_dropped(top.name);
        return false;
      }
      ++top.kept;
      return true;
    }
    if (!member_kept_) return false;
    member_kept_ = false;
    // Past the budget an open record keeps its plain fields, not further
    // lists or records.
    if (container && spent_ >= bounds_.keep_bytes) {
      ++cuts_.members;
      return false;
    }
    ++top.kept;
    spent_ += MEMBER_COST + key_.size();
    return true;
  }

  void count_dropped(const std::string& name) {
    for (auto& [known, count] : dropped_) {
      if (known == name) {
        ++count;
        return;
      }
    }
    dropped_.emplace_back(name, 1);
  }

  // Places a kept value in the open container (or as the answer) and
  // returns where it now is.
  json* place(json value) {
    spent_ += VALUE_COST;
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.array) {
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    json& slot = (*top.value)[key_];
    slot = std::move(value);
    return &slot;
  }

  bool scalar(json value) {
    if (admit(false)) place(std::move(value));
    return true;
  }

  bool open(bool array) {
    if (++depth_ > MAX_INPUT_JSON_DEPTH) {
      too_deep_ = true;
      return false;
    }
    const std::size_t level = stack_.size();
    std::string name = array ? list_name() : std::string();
    json* value = nullptr;
    if (admit(true)) {
      spent_ += CONTAINER_COST;
      value = place(array ? json::array() : json::object());
    }
    std::size_t limit = bounds_.list_limit;
    if (array && bounds_.records_asked && is_record_position(level)) limit = *bounds_.records_asked;
    stack_.push_back(Frame{value, array, std::move(name), limit});
    return true;
  }

  bool close() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  // A list opening now: a member of the answer, a member of an object
  // member of it, or the answer itself.
  bool is_record_position(std::size_t level) const {
    if (level == 0) return true;
    if (stack_[0].array) return false;
    if (level == 1) return true;
    return level == 2 && !stack_[1].array;
  }

  std::string list_name() const {
    if (stack_.empty()) return "items";
    const Frame& top = stack_.back();
    return top.array ? top.name : key_;
  }

  const AnswerBounds& bounds_;
  TextFilter& filter_;
  json root_;
  std::vector<Frame> stack_;
  std::string key_;
  bool member_kept_ = false;
  std::size_t spent_ = 0;
  std::size_t texts_ = 0;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
  AnswerCuts cuts_;
  std::vector<std::pair<std::string, std::size_t>> dropped_;
};

struct Outcome {
  json value;
  AnswerCuts cuts;
  std::size_t kept = 0;
  std::exception_ptr error;
};

// The bounds an answer is read under: its own, with what the call's earlier
// answers kept taken off its budget.
AnswerBounds within_call(AnswerBounds bounds) {
  const auto notes = current_answer_notes();
  if (!notes || !bounds.within_call_keep) return bounds;
  bounds.keep_bytes = std::min(bounds.keep_bytes, std::max(notes->keep_left(), ANSWER_KEEP_FLOOR));
  return bounds;
}

// Reads the pieces `next` hands on to their end.
Outcome read_pieces(std::function<std::optional<std::string_view>()> next, const AnswerBounds& bounds) {
  Outcome outcome;
  try {
    TextFilter filter(std::min(bounds.keep_bytes, bounds.text_bytes));
    FilteredBuffer buffer(std::move(next), filter);
    std::istream stream(&buffer);
    BoundedBuilder builder(bounds, filter);
    const bool read = json::sax_parse(stream, &builder, json::input_format_t::json, true);
    if (builder.too_deep()) {
      throw JsonTooDeepError("the JSON nests more than " + std::to_string(MAX_INPUT_JSON_DEPTH) + " levels deep");
    }
    if (!read) throw InvalidValueError(builder.error().empty() ? "the answer is not JSON" : builder.error());
    outcome.value = builder.take();
    outcome.cuts = builder.take_cuts();
    outcome.kept = builder.spent();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

json settle(Outcome outcome, std::string_view service, AnswerCuts* cuts) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (auto notes = current_answer_notes()) {
    notes->add(service, outcome.cuts);
    notes->charge(outcome.kept);
  }
  if (cuts != nullptr) *cuts = std::move(outcome.cuts);
  return std::move(outcome.value);
}

}  // namespace

std::string answer_too_large_text(std::string_view service, std::size_t size_cap) {
  const std::string who = service.empty() ? std::string("The service") : std::string(service);
  return who + " answered with more than " + with_thousands(static_cast<std::int64_t>(size_cap >> 20)) +
         " MB, which is more than Corvane reads for one call, so its answer was not read. Ask for fewer or "
         "smaller items.";
}

json read_answer(std::string_view text, const AnswerBounds& given, std::string_view service, AnswerCuts& cuts) {
  if (text.size() > given.size_cap) throw AnswerTooLargeError(answer_too_large_text(service, given.size_cap));
  const AnswerBounds bounds = within_call(given);
  std::size_t at = 0;
  auto next = [&text, &at]() -> std::optional<std::string_view> {
    if (at >= text.size()) return std::nullopt;
    const std::string_view piece = text.substr(at, PIECE_BYTES);
    at += piece.size();
    return piece;
  };
  return settle(read_pieces(next, bounds), service, &cuts);
}

json read_answer(std::string_view text, const AnswerBounds& bounds, std::string_view service) {
  AnswerCuts cuts;
  return read_answer(text, bounds, service, cuts);
}

// --- Streamed answers ---------------------------------------------------------------

struct AnswerStream::Impl {
  std::string service;
  AnswerBounds bounds;
  std::string head;
  std::size_t fed = 0;
  bool too_large = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool closed = false;
  bool reader_done = false;
  std::thread reader;
  Outcome outcome;
  AnswerCuts cuts;

  void start() {
    reader = std::thread([this] {
      pthread_setname_np(pthread_self(), "answer-reader");
      std::string current;
      auto next = [this, &current]() -> std::optional<std::string_view> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !pieces.empty() || closed; });
        if (pieces.empty()) return std::nullopt;
        current = std::move(pieces.front());
        pieces.pop_front();
        buffered -= current.size();
        changed.notify_all();
        return std::string_view(current);
      };
      Outcome read = read_pieces(next, bounds);
      std::lock_guard lock(mutex);
      outcome = std::move(read);
      reader_done = true;
      changed.notify_all();
    });
  }
};

AnswerStream::AnswerStream(std::string service, AnswerBounds bounds) : impl_(std::make_unique<Impl>()) {
  impl_->service = std::move(service);
  impl_->bounds = within_call(bounds);
}

AnswerStream::~AnswerStream() {
  // The input ends here; the reader stops at the cut answer.
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
  }
  impl_->changed.notify_all();
  if (impl_->reader.joinable()) impl_->reader.join();
}

bool AnswerStream::feed(std::string_view bytes) {
  Impl& impl = *impl_;
  if (impl.too_large) return false;
  if (impl.fed + bytes.size() > impl.bounds.size_cap) {
    impl.too_large = true;
    return false;
  }
  if (impl.head.size() < HEAD_BYTES) impl.head.append(bytes.substr(0, HEAD_BYTES - impl.head.size()));
  impl.fed += bytes.size();
  if (!impl.reader.joinable()) impl.start();
  std::unique_lock lock(impl.mutex);
  impl.changed.wait(lock, [&impl] { return impl.buffered < CHANNEL_BYTES || impl.reader_done; });
  if (impl.reader_done) return false;
  impl.pieces.emplace_back(bytes);
  impl.buffered += bytes.size();
  impl.changed.notify_all();
  return true;
}

std::size_t AnswerStream::bytes_fed() const { return impl_->fed; }

std::string AnswerStream::head() const { return impl_->head; }

json AnswerStream::finish() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.closed = true;
  }
  impl.changed.notify_all();
  if (impl.reader.joinable()) impl.reader.join();
  if (impl.too_large) throw AnswerTooLargeError(answer_too_large_text(impl.service, impl.bounds.size_cap));
  if (impl.fed == 0) return nullptr;
  if (impl.outcome.error) {
    try {
      std::rethrow_exception(impl.outcome.error);
    } catch (const JsonTooDeepError&) {
      throw;
    } catch (const InvalidValueError& e) {
      throw AnswerNotJsonError(e.what(), impl.head);
    }
  }
  return settle(std::move(impl.outcome), impl.service, &impl.cuts);
}

const AnswerCuts& AnswerStream::cuts() const { return impl_->cuts; }

}  // namespace corvane
