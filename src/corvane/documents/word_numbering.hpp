// The labels Word draws before numbered paragraphs ("1.", "a)", "Article
// 3 -"), computed as Word computes them: each level's text with its "%n"
// placeholders replaced by the counters of the list, in each level's
// number format, followed by the level's tab, space or nothing. A label is
// text of the paragraph it opens: with no suffix it runs straight into it.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::documents {

// `value` in a Word number format ("decimal", "lowerRoman", "upperLetter",
// "ordinal" and the like), or none for a format this reader does not
// render.
std::optional<std::string> word_number(int value, std::string_view format);

class WordNumbering {
 public:
  // From the document's numbering and styles parts; either may be empty.
  WordNumbering(const pugi::xml_document& numbering, const pugi::xml_document& styles);

  // The label `paragraph` (a w:p) opens with, suffix included, or "" when
  // it is not numbered. Counts it: call once per paragraph, in order.
  std::string label_for(const pugi::xml_node& paragraph);

  // False once a label needed a number format this reader does not render.
  bool complete() const { return complete_; }

 private:
  struct Level {
    int start = 0;
    std::string format = "decimal";
    std::string text;
    std::string suffix = "\t";
    bool legal = false;
  };
  using Levels = std::array<Level, 9>;
  struct List {
    std::string counters_key;
    Levels levels;
  };
  struct Counters {
    std::array<int, 9> values{};
    std::array<bool, 9> started{};
  };

  const List* list_of(const std::string& num_id) const;
  std::string number(const Level& level, int value);

  std::map<std::string, List> lists_;  // by numId
  std::map<std::string, std::pair<std::string, int>> style_numbering_;  // styleId: numId, level
  std::map<std::string, std::string> style_parents_;
  std::map<std::string, Counters> counters_;
  bool complete_ = true;
};

}  // namespace corvane::documents
