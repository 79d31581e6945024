// A large JSON answer made piece by piece into one reused buffer, as a
// service streams it: a list of far more records than any call asks for,
// or one record whose text fills the answer. The maker never holds the
// answer whole, so what a reader holds while it reads stays its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace corvane::testing {

class LargeAnswer {
 public:
  enum class Shape { many_records, padded_record };

  // An answer of about `bytes` bytes: {"messages": [records], "nextPageToken": "..."}.
  LargeAnswer(Shape shape, std::size_t bytes) : shape_(shape), bytes_(bytes) {}

  // Hands the answer to `take` in pieces of at most `piece` bytes; returns
  // the bytes handed. Stops early when `take` returns false.
  template <class Take>
  std::size_t stream(std::size_t piece, Take&& take) {
    std::string buffer;
    buffer.reserve(piece + RECORD_ROOM);
    std::size_t handed = 0;
    const auto flush = [&](bool all) {
      while (buffer.size() >= piece || (all && !buffer.empty())) {
        const std::size_t n = std::min(piece, buffer.size());
        if (!take(std::string_view(buffer.data(), n))) return false;
        handed += n;
        buffer.erase(0, n);
      }
      return true;
    };
    buffer += R"({"messages": [)";
    if (shape_ == Shape::many_records) {
      for (std::size_t n = 0; handed + buffer.size() + RECORD_ROOM < bytes_; ++n) {
        append_record(buffer, n);
        if (!flush(false)) return handed;
      }
      buffer.pop_back();  // the last record's comma
    } else {
      buffer += R"({"id": "m0", "threadId": "t0", "snippet": ")";
      for (std::size_t left = bytes_; left > 0;) {
        const std::size_t n = std::min(left, piece);
        buffer.append(n, 'a');
        left -= n;
        if (!flush(false)) return handed;
      }
      buffer += R"("})";
    }
    buffer += R"(], "nextPageToken": "page-2", "resultSizeEstimate": 4000000})";
    flush(true);
    return handed;
  }

 private:
  // More than one record takes, with its comma.
  static constexpr std::size_t RECORD_ROOM = 512;

  static void append_record(std::string& out, std::size_t n) {
    char record[RECORD_ROOM];
    const int length = std::snprintf(record, sizeof record,
                                     R"({"id": "m%zu", "threadId": "t%zu", "labelIds": ["INBOX", "UNREAD"], )"
                                     R"("snippet": "Message number %zu of the export", )"
                                     R"("sizeEstimate": 2048, "historyId": "%zu"},)",
                                     n, n / 4, n, n + 100);
    out.append(record, static_cast<std::size_t>(length));
  }

  Shape shape_;
  std::size_t bytes_;
};

}  // namespace corvane::testing
