#include "corvane/text/shown_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

struct HiddenCase {
  std::string name;
  std::string character;
  std::string mark;
  bool allowed_in_names;
};

// Every character the issue found on cards, and the kinds around them.
const std::vector<HiddenCase>& hidden_cases() {
  static const std::vector<HiddenCase> cases = {
      {"right-to-left override", "\u202e", "\u27e8U+202E\u27e9", false},
      {"left-to-right isolate", "\u2066", "\u27e8U+2066\u27e9", false},
      {"pop directional isolate", "\u2069", "\u27e8U+2069\u27e9", false},
      {"left-to-right mark", "\u200e", "\u27e8U+200E\u27e9", true},
      {"right-to-left mark", "\u200f", "\u27e8U+200F\u27e9", true},
      {"Arabic letter mark", "\u061c", "\u27e8U+061C\u27e9", true},
      {"zero-width space", "\u200b", "\u27e8U+200B\u27e9", false},
      {"zero-width non-joiner", "\u200c", "\u27e8U+200C\u27e9", true},
      {"zero-width joiner", "\u200d", "\u27e8U+200D\u27e9", true},
      {"word joiner", "\u2060", "\u27e8U+2060\u27e9", false},
      {"byte-order mark", "\ufeff", "\u27e8U+FEFF\u27e9", false},
      {"soft hyphen", "\u00ad", "\u27e8U+00AD\u27e9", false},
      {"interlinear annotation anchor", "\ufff9", "\u27e8U+FFF9\u27e9", false},
      {"line separator", "\u2028", "\u27e8U+2028\u27e9", false},
      {"paragraph separator", "\u2029", "\u27e8U+2029\u27e9", false},
      {"Hangul filler", "\u3164", "\u27e8U+3164\u27e9", false},
      {"variation selector 1", "\ufe00", "\u27e8U+FE00\u27e9", false},
      {"tag letter", "\U000E0041", "\u27e8U+E0041\u27e9", false},
      {"NUL", std::string(1, '\0'), "\u27e8U+0000\u27e9", false},
      {"carriage return", "\r", "\u27e8U+000D\u27e9", false},
      {"escape", "\x1b", "\u27e8U+001B\u27e9", false},
      {"DEL", "\x7f", "\u27e8U+007F\u27e9", false},
      {"C1 next line", "\u0085", "\u27e8U+0085\u27e9", false},
  };
  return cases;
}

TEST(ShownText, MarksEveryHiddenCharacterAndNamesRefuseAllButTheJoinersAndMarks) {
  for (const auto& c : hidden_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = "a" + c.character + "b";
    EXPECT_EQ(hidden_character_length(text, 1), c.character.size());
    EXPECT_EQ(shown_text(text), "a" + c.mark + "b");
    EXPECT_EQ(has_character_refused_in_names(text), !c.allowed_in_names);
  }
}

TEST(ShownText, LeavesWhatIsSeenAsItIs) {
  // Line feeds and tabs lay text out; emoji keep their presentation
  // selector; letters of any script are letters.
  for (const std::string text : {"plain", "two\nlines\tand a tab", "\u2764\ufe0f", "Zo\u00eb \u00e9t\u00e9",
                                 "\u05e9\u05dc\u05d5\u05dd", "\U0001F600", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shown_text(text), text);
  }
  // But a name holds no line feed or tab.
  EXPECT_TRUE(has_character_refused_in_names("a\nb"));
  EXPECT_TRUE(has_character_refused_in_names("a\tb"));
  EXPECT_FALSE(has_character_refused_in_names("Clients/Acme 2026"));
}

TEST(ShownText, NoValueCanImitateAMarkOrHideABrokenByte) {
  // The mark's opening bracket is itself marked, so a value that spells
  // out "⟨U+202E⟩" never reads like one that holds the override.
  EXPECT_EQ(shown_text("\u27e8U+202E\u27e9"), "\u27e8U+27E8\u27e9U+202E\u27e9");
  EXPECT_NE(shown_text("\u27e8U+202E\u27e9"), shown_text("\u202e"));
  // A byte that is no UTF-8 is named, not drawn as the same replacement
  // glyph as any other.
  EXPECT_EQ(shown_text("a\xffz\xc3"), "a\u27e80xFF\u27e9z\u27e80xC3\u27e9");
  EXPECT_EQ(hidden_character_length("\xff", 0), 1u);
  EXPECT_TRUE(has_character_refused_in_names("a\xff"));
}

TEST(ShownText, ARefusedNameSaysWhichCharacterAndWhichArgument) {
  try {
    refuse_hidden_characters_in_name("invoice\u202egpj.exe", "name");
    FAIL() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("name: contains \u27e8U+202E\u27e9, a control", 0), 0u) << error.what();
  }
  EXPECT_NO_THROW(refuse_hidden_characters_in_name("\u0645\u200c\u0631", "label_name"));
}

}  // namespace
}  // namespace corvane
