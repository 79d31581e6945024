// Checks on the text of approval card and dialog documents shared by their
// tests: where the varying markup sits, and that a document is self-contained
// under its nonce.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::web::testing {

inline std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// The markup between <body> and the script: what varies per document, free of
// the stylesheet's and the script's own class names.
inline std::string_view content_of(std::string_view document) {
  const auto begin = document.find("<body>");
  const auto end = document.find("<script nonce=");
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  return document.substr(begin, end - begin);
}

// The opening tags of every control, in document order.
inline std::vector<std::string> control_tags(std::string_view content) {
  std::vector<std::string> tags;
  for (auto at = content.find("<div"); at != std::string_view::npos; at = content.find("<div", at + 1)) {
    const auto end = content.find('>', at);
    const std::string_view tag = content.substr(at, end - at + 1);
    if (tag.find("data-cv-action=") != std::string_view::npos) tags.emplace_back(tag);
  }
  return tags;
}

// One style and one script element, both carrying `nonce`, the script last in
// the body; nothing refers to the network; every image is a data URI.
inline void expect_self_contained(std::string_view document, std::string_view nonce) {
  const std::string style_tag = "<style nonce=\"" + std::string(nonce) + "\">";
  const std::string script_tag = "<script nonce=\"" + std::string(nonce) + "\">";
  EXPECT_EQ(count_of(document, "<style"), 1u);
  EXPECT_EQ(count_of(document, style_tag), 1u);
  EXPECT_EQ(count_of(document, "<script"), 1u);
  EXPECT_EQ(count_of(document, script_tag), 1u);
  const auto script_at = document.find(script_tag);
  ASSERT_NE(script_at, std::string_view::npos);
  const auto script_end = document.find("</script>", script_at);
  ASSERT_NE(script_end, std::string_view::npos);
  EXPECT_EQ(document.substr(script_end), "</script>\n</body>\n</html>\n");
  for (std::string_view network : {"http://", "https://", "url(", "@import", "src=\"/"}) {
    EXPECT_EQ(document.find(network), std::string_view::npos) << network;
  }
  for (auto at = document.find(" src=\""); at != std::string_view::npos; at = document.find(" src=\"", at + 1)) {
    EXPECT_EQ(document.substr(at + 6, 5), "data:");
  }
  EXPECT_EQ(document.substr(0, 16), "<!doctype html>\n");
  EXPECT_NE(document.find("<meta charset=\"utf-8\">"), std::string_view::npos);
  EXPECT_NE(document.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string_view::npos);
  EXPECT_NE(document.find("<meta name=\"color-scheme\" content=\"light dark\">"), std::string_view::npos);
}

// Every control is a role="button" element named by its label, starting
// disabled and not focusable.
inline void expect_controls_start_disabled(std::string_view content) {
  const auto tags = control_tags(content);
  EXPECT_FALSE(tags.empty());
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    EXPECT_NE(tag.find(" role=\"button\""), std::string::npos);
    EXPECT_NE(tag.find(" aria-label=\""), std::string::npos);
    EXPECT_NE(tag.find(" aria-disabled=\"true\""), std::string::npos);
    EXPECT_EQ(tag.find("tabindex"), std::string::npos);
  }
}

}  // namespace corvane::web::testing
