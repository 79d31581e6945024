// Encoded forms of secrets, content folding, the fingerprint pattern search
// and recovery-code runs.
#include "corvane/secrets/secret_forms.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "corvane/crypto_util.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::secret_forms {

namespace {

constexpr std::size_t CODE_DIGITS = 16;
// Blanks, hyphens or line breaks between two digits of a code: "A1B2 - C3D4".
constexpr std::size_t MAX_CODE_SEPARATORS = 3;
constexpr std::size_t FILTER_BITS = std::size_t{1} << 16;

constexpr bool is_hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The length a UTF-8 lead byte announces; 1 for a byte that leads nothing.
std::size_t announced_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  switch (length) {
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    default: return byte(0);
  }
}

bool is_dash(char32_t code) {
  return (code >= 0x2010 && code <= 0x2015) || code == 0x2212 || code == 0xFE58 || code == 0xFE63 || code == 0xFF0D;
}

// What is left of `piece` after `pending` (a cut character or escape) is
// put before it.
std::string_view joined_with_pending(std::string& pending, std::string_view piece, std::string& buffer) {
  if (pending.empty()) return piece;
  buffer = std::move(pending);
  pending.clear();
  buffer.append(piece);
  return buffer;
}

// What each ASCII character is to a recovery code.
enum class AsciiClass : unsigned char { OTHER, DIGIT, SEPARATOR };

constexpr std::array<AsciiClass, 128> ASCII_CLASSES = [] {
  std::array<AsciiClass, 128> classes{};
  for (unsigned c = 0; c < 128; ++c) {
    if (is_hex_digit(static_cast<unsigned char>(c))) {
      classes[c] = AsciiClass::DIGIT;
    } else if (c == ' ' || c == '-' || (c >= '\t' && c <= '\r')) {
      classes[c] = AsciiClass::SEPARATOR;
    }
  }
  return classes;
}();

// What folding does with a byte: keep it, drop it (ASCII blanks and
// controls), decode an escape, or look at the character it starts, which
// may be one drawn as nothing (a C1 control, a soft hyphen, a zero-width or
// format character, a filler, a variation selector or a tag, or a Unicode
// space). Other bytes, malformed ones too, are kept as they are: no secret
// is found by dropping them.
enum class FoldClass : unsigned char { KEEP, DROP, PERCENT, CHARACTER };

constexpr std::array<FoldClass, 256> FOLD_CLASSES = [] {
  std::array<FoldClass, 256> classes{};
  for (unsigned b = 0; b <= 0x20; ++b) classes[b] = FoldClass::DROP;
  classes[0x7F] = FoldClass::DROP;
  classes['%'] = FoldClass::PERCENT;
  // The lead bytes of U+0080-00BF, U+034F, U+0600-06FF, U+0700-073F,
  // U+0800-0FFF, U+1000-1FFF, U+2000-2FFF, U+3000-3FFF, U+F000-FFFF,
  // U+10000-3FFFF and U+C0000-FFFFF, where those characters lie.
  for (const unsigned b : {0xC2u, 0xCDu, 0xD8u, 0xDBu, 0xDCu, 0xE0u, 0xE1u, 0xE2u, 0xE3u, 0xEFu, 0xF0u, 0xF3u}) {
    classes[b] = FoldClass::CHARACTER;
  }
  return classes;
}();

std::uint64_t fingerprint(const char* at) {
  std::uint64_t key = 0;
  std::memcpy(&key, at, sizeof key);
  return key;
}

std::size_t filter_slot(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 48); }

}  // namespace

std::vector<std::string> encoded_forms(std::string_view value) {
  std::vector<std::string> forms;
  const auto add = [&forms](std::string form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  add(std::string(value));
  const std::size_t bits = value.size() * 8;
  for (std::size_t alignment = 0; alignment < 3; ++alignment) {
    std::string shifted(alignment, '\0');
    shifted.append(value);
    const std::string encoded = base64_encode(shifted);
    // Only the characters whose six bits all come from the value.
    const std::size_t first = (alignment * 8 + 5) / 6;
    const std::size_t end = (alignment * 8 + bits) / 6;
    if (end <= first) continue;
    std::string standard = encoded.substr(first, end - first);
    std::string url_safe = standard;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    add(std::move(standard));
    add(std::move(url_safe));
  }
  std::string hex = to_hex(value);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  add(std::move(hex));
  add(std::move(upper));
  return forms;
}

void Folding::fold(std::string_view piece, std::string& out) {
  std::string buffer;
  const std::string_view text = joined_with_pending(pending_, piece, buffer);
  const std::size_t n = text.size();
  // Folding never lengthens: written in place, cut to size after.
  const std::size_t first = out.size();
  out.resize(first + n);
  char* const begin = out.data() + first;
  char* put = begin;
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    const FoldClass kind = FOLD_CLASSES[b];
    // Most bytes are kept or dropped on their own: no branch on which.
    if (kind <= FoldClass::DROP) {
      *put = static_cast<char>(b);
      put += kind == FoldClass::KEEP ? 1 : 0;
      ++i;
      continue;
    }
    if (kind == FoldClass::PERCENT) {
      const bool cut = i + 1 == n || (i + 2 == n && is_hex_digit(static_cast<unsigned char>(text[i + 1])));
      if (cut) {
        pending_.assign(text.substr(i));
        break;
      }
      const auto high = static_cast<unsigned char>(text[i + 1]);
      const auto low = static_cast<unsigned char>(text[i + 2]);
      if (is_hex_digit(high) && is_hex_digit(low)) {
        *put++ = static_cast<char>(hex_value(high) << 4 | hex_value(low));
        i += 3;
      } else {
        *put++ = '%';
        ++i;
      }
      continue;
    }
    // The lead byte of a character that may be drawn as nothing.
    if (i + announced_length(b) > n) {
      pending_.assign(text.substr(i));
      break;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      *put++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (hidden_character_length(text, i) == 0 && unicode_space_length(text, i) == 0) {
      std::memcpy(put, text.data() + i, length);
      put += length;
    }
    i += length;
  }
  out.resize(first + static_cast<std::size_t>(put - begin));
}

std::string folded(std::string_view text) {
  Folding folding;
  std::string out;
  folding.fold(text, out);
  return out;
}

void PatternSet::add(std::string pattern, std::uint32_t tag) {
  if (pattern.size() < MIN_PATTERN_BYTES) return;
  if (filter_.empty()) filter_.assign(FILTER_BITS / 64, 0);
  const std::uint64_t key = fingerprint(pattern.data());
  const std::size_t slot = filter_slot(key);
  filter_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  const Entry entry{key, static_cast<std::uint32_t>(patterns_.size())};
  entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), entry,
                                   [](const Entry& a, const Entry& b) { return a.key < b.key; }),
                  entry);
  longest_ = std::max(longest_, pattern.size());
  patterns_.push_back(std::move(pattern));
  tags_.push_back(tag);
}

std::optional<std::uint32_t> PatternSet::find(std::string_view text) const {
  if (patterns_.empty() || text.size() < MIN_PATTERN_BYTES) return std::nullopt;
  const char* data = text.data();
  const std::size_t last = text.size() - MIN_PATTERN_BYTES;
  for (std::size_t i = 0; i <= last; ++i) {
    const std::uint64_t key = fingerprint(data + i);
    const std::size_t slot = filter_slot(key);
    if ((filter_[slot / 64] >> (slot % 64) & 1) == 0) continue;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& entry, std::uint64_t wanted) { return entry.key < wanted; });
    for (; it != entries_.end() && it->key == key; ++it) {
      const std::string& pattern = patterns_[it->pattern];
      if (pattern.size() <= text.size() - i && std::memcmp(data + i, pattern.data(), pattern.size()) == 0) {
        return tags_[it->pattern];
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> StreamSearch::feed(const PatternSet& set, std::string_view piece) {
  if (set.empty() || piece.empty()) return std::nullopt;
  const std::size_t keep = set.longest() - 1;
  // What began in the pieces before may end in this one.
  if (!tail_.empty()) {
    std::string joint = tail_;
    joint.append(piece.substr(0, std::min(piece.size(), keep)));
    if (auto found = set.find(joint)) return found;
  }
  if (auto found = set.find(piece)) return found;
  if (piece.size() >= keep) {
    tail_.assign(piece.substr(piece.size() - keep));
  } else {
    tail_.append(piece);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
  return std::nullopt;
}

std::size_t CodeRuns::past_short_runs(std::string_view text, std::size_t at) {
  std::size_t digits = 0;
  std::size_t separators = 0;
  std::size_t start = at;
  for (std::size_t i = at; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      // Outside a run any other character is passed over; inside one it
      // may be a separator or drawn as nothing, so it is read as one.
      if (digits > 0) return start;
      continue;
    }
    switch (ASCII_CLASSES[b]) {
      case AsciiClass::DIGIT:
        if (digits == 0) start = i;
        separators = 0;
        if (++digits == CODE_DIGITS) return start;
        break;
      case AsciiClass::SEPARATOR:
        if (digits > 0 && ++separators > MAX_CODE_SEPARATORS) digits = 0;
        break;
      case AsciiClass::OTHER:
        digits = 0;
        break;
    }
  }
  // A run the piece cuts goes on in the next one.
  return digits > 0 ? start : text.size();
}

void CodeRuns::reset_run() {
  in_run_ = false;
  after_digit_ = false;
  separators_ = 0;
  count_ = 0;
  starts_size_ = 0;
}

bool CodeRuns::take_digit(char digit, const std::function<bool(std::string_view)>& check) {
  if (!in_run_) {
    reset_run();
    in_run_ = true;
  }
  // A group begins at a digit that follows no other digit; one that began
  // sixteen digits ago has completed, so at most sixteen are open.
  if (!after_digit_) starts_[(starts_head_ + starts_size_++) % CODE_DIGITS] = count_;
  after_digit_ = true;
  separators_ = 0;
  ring_[count_ % CODE_DIGITS] = digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
  ++count_;
  if (starts_size_ == 0 || count_ - starts_[starts_head_] < CODE_DIGITS) return false;
  // The sixteen digits since the oldest group start are all in the ring.
  const std::uint64_t start = starts_[starts_head_];
  starts_head_ = (starts_head_ + 1) % CODE_DIGITS;
  --starts_size_;
  char code[CODE_DIGITS + 3];
  std::size_t at = 0;
  for (std::size_t k = 0; k < CODE_DIGITS; ++k) {
    if (k > 0 && k % 4 == 0) code[at++] = '-';
    code[at++] = ring_[(start + k) % CODE_DIGITS];
  }
  return check(std::string_view(code, at));
}

void CodeRuns::take_separator() {
  after_digit_ = false;
  if (in_run_ && ++separators_ > MAX_CODE_SEPARATORS) reset_run();
}

bool CodeRuns::feed(std::string_view piece, const std::function<bool(std::string_view)>& check) {
  std::string buffer;
  const std::string_view text = joined_with_pending(pending_, piece, buffer);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Outside a run only a digit matters: whatever else comes is passed
    // over without being read as characters.
    if (!in_run_) {
      i = past_short_runs(text, i);
      if (i == n) break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (ASCII_CLASSES[b]) {
        case AsciiClass::DIGIT:
          if (take_digit(static_cast<char>(b), check)) return true;
          break;
        case AsciiClass::SEPARATOR:
          take_separator();
          break;
        case AsciiClass::OTHER:
          reset_run();
          break;
      }
      ++i;
      continue;
    }
    const std::size_t length = announced_length(b);
    if (i + length > n) {
      pending_.assign(text.substr(i));
      return false;
    }
    if (utf8_sequence_length(text, i) == 0) {
      reset_run();
      ++i;
      continue;
    }
    if (hidden_character_length(text, i) == 0) {
      // Drawn as nothing: the digits on either side read as one group.
      if (unicode_space_length(text, i) > 0 || is_dash(decode(text, i, length))) {
        take_separator();
      } else {
        reset_run();
      }
    }
    i += length;
  }
  return false;
}

}  // namespace corvane::secret_forms
