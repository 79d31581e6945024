// The ways a secret sits in content besides its own bytes, and the passes
// that find them (live_secrets.hpp runs them). A file carries a token just
// as well base64-, base64url- or hex-encoded, percent-encoded in a URL, in
// a UTF-16 text, wrapped onto several lines, or with a zero-width character
// inside that no reader shows. So each secret is turned into its encoded
// forms once, and content is read twice: as it is, and folded (whitespace,
// controls and invisible characters dropped, percent escapes decoded), so
// one multi-pattern pass over each finds any form. Recovery codes, known
// only by their digests, are found as runs of sixteen hexadecimal digits
// however they are grouped.
//
// Every pass is linear in the content and takes it in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::secret_forms {

// `value` itself, its standard and URL-safe base64 at each of the three
// byte alignments it can take inside longer encoded data (only the
// characters that depend on its bytes alone), and its hex in either case;
// without repeats.
std::vector<std::string> encoded_forms(std::string_view value);

// Content as folding reads it, in pieces: ASCII whitespace and controls,
// the characters shown_text counts as hidden (format and other invisible
// characters, line separators) and Unicode spaces are dropped, and each "%"
// with two hexadecimal digits becomes its byte. Malformed bytes are kept: a
// reader shows them. A character or escape cut by the end of a piece waits
// for the next.
class Folding {
 public:
  void fold(std::string_view piece, std::string& out);

 private:
  std::string pending_;
};

// Folding applied to one whole text.
std::string folded(std::string_view text);

// Many byte strings (each at least MIN_PATTERN_BYTES long) found in one pass
// over a text: an eight-byte fingerprint at each position is tested
// against a small filter, and only what passes is compared.
class PatternSet {
 public:
  static constexpr std::size_t MIN_PATTERN_BYTES = 8;

  // Adds `pattern` with its `tag`; a shorter pattern is left out.
  void add(std::string pattern, std::uint32_t tag);
  // The tag of a pattern found in `text`, if any.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::size_t longest() const { return longest_; }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t pattern;
  };
  std::vector<std::string> patterns_;
  std::vector<std::uint32_t> tags_;
  // Sorted by key.
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> filter_;
  std::size_t longest_ = 0;
};

// A PatternSet searched across the pieces of one stream.
class StreamSearch {
 public:
  std::optional<std::uint32_t> feed(const PatternSet& set, std::string_view piece);

 private:
  std::string tail_;
};

// Runs of sixteen hexadecimal digits in content, in pieces: a run starts at
// a digit that follows no other digit and may hold, between any two of its
// digits, up to three separators (blanks, line breaks, hyphens, dashes,
// Unicode spaces); invisible characters count for nothing. Each run is
// handed over upper-case and grouped as XXXX-XXXX-XXXX-XXXX.
class CodeRuns {
 public:
  // Calls `check` with each run found; stops and returns true when it
  // returns true.
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& check);

 private:
  // Outside a run: where the first run from text[at] on that may come to
  // sixteen digits begins (one that reaches sixteen, meets a character
  // other than ASCII, or is cut by the piece's end), past every run that
  // plain ASCII ends short of that (the "e" of a word); the text's size
  // when there is none.
  static std::size_t past_short_runs(std::string_view text, std::size_t at);
  bool take_digit(char digit, const std::function<bool(std::string_view)>& check);
  void take_separator();
  void reset_run();

  std::string pending_;
  // The run's last sixteen digits (upper-case) by their place in the run,
  // and the places where its groups still short of sixteen digits began.
  char ring_[16] = {};
  std::uint64_t count_ = 0;
  std::uint64_t starts_[16] = {};
  std::size_t starts_head_ = 0;
  std::size_t starts_size_ = 0;
  std::size_t separators_ = 0;
  bool after_digit_ = false;
  bool in_run_ = false;
};

}  // namespace corvane::secret_forms
