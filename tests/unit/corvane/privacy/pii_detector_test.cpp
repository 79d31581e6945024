// Tests of the personal-data detector: what each pattern flags and refuses,
// word boundaries in non-Latin scripts, code-point offsets, masking for the
// audit log, and each principal's switches (also under concurrent scans).
#include "corvane/privacy/pii_detector.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/privacy/pii_patterns.hpp"
#include "corvane/call/principal.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

using Labels = std::vector<std::string>;

// These texts are compared exactly with what the detector returns. They also fix the order of
// expected label lists, which are sorted by code point: "Financial..." comes before "IP address",
// and "IBAN..." before "IP address" because B precedes P.
const std::string IBAN = "IBAN (bank account number)";
const std::string CARD = "Credit card number";
const std::string IP = "IP address";
const std::string MONEY = "Financial figures (currency amounts)";
const std::string TAJ = "Hungarian TAJ number (social security)";
const std::string HU_TAX = "Hungarian tax ID (ad\u00f3azonos\u00edt\u00f3 jel)";
const std::string HU_ID = "Hungarian ID card number";
const std::string HU_REF = "Hungarian personal data reference";
const std::string SALARY = "Salary/compensation information";
const std::string DE_TAX = "German tax ID (Steuer-IdNr.)";
const std::string DE_SV = "German social insurance number";
const std::string DE_REF = "German personal data reference";
const std::string SSN = "US Social Security Number";
const std::string UK_NI = "UK National Insurance number";
const std::string EN_REF = "English personal data reference";

// Each test runs as its own principal, so switches set by one test never
// leak into another when the binary runs them all in one process.
class PiiDetector : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test and has the current test's info ready by
  // then, so the name can go into the principal's id.
  PiiDetector()
      : scope_(Principal{std::string("pii-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                         "", "", false}) {}

  // Keeps the test's principal current for as long as the fixture lives, and so for the whole test
  // body.
  principal_scope scope_;
};

// The expected labels are sorted and free of duplicates; an empty list means the text must not be
// flagged at all.
struct LabelCase {
  std::string name;
  std::string text;
  Labels expected;
};

// Relies on the principal's defaults, under which IP addresses and currency amounts are both
// detected. A test that switches those off cannot use this helper for them.
void expect_labels(const std::vector<LabelCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    EXPECT_EQ(detect_categories(c.text), c.expected);
  }
}

// Most cases come in pairs, a value that must be flagged and a near miss. Some patterns need a
// word in front, such as TAJ or Steuer, while the Hungarian tax ID is recognised by ten digits
// starting with 8. Case matters for some and not for others: an IBAN or currency code may be in
// lower case, but the letters of a Hungarian ID card, German social insurance or UK NI number may
// not.
TEST_F(PiiDetector, NumberPatternsFlagValidValuesAndRefuseLookAlikes) {
  // Card numbers must pass the Luhn check. For 4111 1111 1111 1111, doubling every second digit
  // gives 8 and seven 2s, and the other eight digits add 8, so the sum is 30, a multiple of 10.
  // Ending in 2 makes it 31, and the number is refused. Amounts need at least two digits, so $50
  // is flagged and $5 is not.
  expect_labels({
      {"compact IBAN", "Pay to DE89370400440532013000 please", {IBAN}},
      {"compact IBAN in lower case", "de89370400440532013000", {IBAN}},
      {"IBAN in groups of four", "DE89 3704 0044 0532 0130 00", {}},
      {"IBAN with a wrong checksum", "DE89370400440532013001", {}},
      {"IBAN glued to a word", "xDE89370400440532013000", {}},
      {"card in groups of four", "card 4111 1111 1111 1111.", {CARD}},
      {"card without separators", "4111111111111111", {CARD}},
      {"card with hyphens", "4111-1111-1111-1111", {CARD}},
      {"card grouped 4-6-5", "3782 822463 10005", {CARD}},
      {"card digits grouped in pairs", "41 11 11 11 11 11 11 11", {}},
      {"card failing Luhn", "4111 1111 1111 1112", {}},
      {"20-digit run", "41111111111111111111", {}},
      {"IP address", "host 10.0.0.1 answered", {IP}},
      {"IP address at the top of each range", "255.249.199.99", {IP}},
      {"octet above 255", "256.1.1.1", {}},
      {"dollar amount", "$50", {MONEY}},
      {"code after amount, lower case", "15 usd", {MONEY}},
      {"one-digit dollar amount", "$5", {}},
      {"one-digit amount before a code", "5 USD", {}},
      {"euro amount with separators", "\u20ac1.234,56", {MONEY}},
      {"pound amount after a blank", "\u00a3 99", {MONEY}},
      {"code before amount", "EUR 100", {MONEY}},
      {"forint", "12 000 Ft", {MONEY}},
      {"TAJ with szám", "TAJ sz\u00e1m: 123 456 789", {TAJ}},
      {"TAJ with hyphens", "TAJ-123-456-789", {TAJ}},
      {"TAJ száma, plain a, lower case", "taj szama 123456789", {TAJ}},
      {"Hungarian tax ID", "ad\u00f3azonos\u00edt\u00f3: 8123456789", {HU_TAX}},
      {"ten digits not starting with 8", "7123456789", {}},
      {"Hungarian ID card", "123456AB", {HU_ID}},
      {"Hungarian ID card in lower case", "123456ab", {}},
      {"Steuer-IdNr.", "Steuer-IdNr.: 12 345 678 901", {DE_TAX}},
      {"steuerliche Identifikationsnummer", "Steuerliche Identifikationsnummer 12345678901", {DE_TAX}},
      {"Steuer ID in lower case", "steuer id 12345678901", {DE_TAX}},
      {"German social insurance number", "12345678A123", {DE_SV}},
      {"German social insurance number, lower case letter", "12345678a123", {}},
      {"US SSN", "SSN 123-45-6789.", {SSN}},
      {"UK NI", "NI AB123456C", {UK_NI}},
      {"UK NI with a final letter past D", "AB123456E", {}},
      {"UK NI in lower case", "ab123456c", {}},
  });
}

TEST_F(PiiDetector, WordPatternsFlagReferencesAndSalaryWords) {
  // Hungarian words are found with their accents or without, and with endings attached, as in
  // "fizetése". The salary words of several languages share one label, so a text with both
  // "salary" and "Gehalt" yields it once. In the last case the IP address comes first in the text,
  // but its label comes second.
  expect_labels({
      {"személyi szám", "Szem\u00e9lyi sz\u00e1m: ...", {HU_REF}},
      {"plain vowels", "szemelyi szam", {HU_REF}},
      {"lakcíme", "A lakc\u00edme ismeretlen", {HU_REF}},
      {"upper-case accented", "SZ\u00dcLET\u00c9SI HELY", {HU_REF}},
      {"születési idő", "sz\u00fclet\u00e9si id\u0151", {HU_REF}},
      {"anyja neve", "anyja neve", {HU_REF}},
      {"útlevélszám", "\u00fatlev\u00e9lsz\u00e1m", {HU_REF}},
      {"fizetése", "a fizet\u00e9se", {SALARY}},
      {"jövedelem", "j\u00f6vedelem", {SALARY}},
      {"bruttó bér", "brutt\u00f3 b\u00e9r", {SALARY}},
      {"netto berek", "netto berek", {SALARY}},
      {"Geburtsdatum", "Geburtsdatum", {DE_REF}},
      {"Wohnanschrift", "Wohnanschrift: ...", {DE_REF}},
      {"Sozialversicherungsnummern", "Sozialversicherungsnummern", {DE_REF}},
      {"Gehaltserhöhung", "Gehaltserh\u00f6hung", {SALARY}},
      {"Vergutung", "Vergutung", {SALARY}},
      {"Bruttolohn", "Bruttolohn", {SALARY}},
      {"Lohnsteuerbescheinigung", "Lohnsteuerbescheinigung", {SALARY}},
      {"Lohnarbeit is no salary word", "Lohnarbeit", {}},
      {"date of birth", "Date of Birth:", {EN_REF}},
      {"driver's license number", "driver's license number", {EN_REF}},
      {"drivers licence number", "drivers licence number", {EN_REF}},
      {"typographic apostrophe", "driver\u2019s license number", {EN_REF}},
      {"two blanks between words", "date  of birth", {}},
      {"salaries", "Salaries are paid", {SALARY}},
      {"pay slip", "your pay slip", {SALARY}},
      {"take-home pay", "take-home pay", {SALARY}},
      {"salary inside a word", "nonsalary", {}},
      {"salary and Gehalt give one label", "salary und Gehalt", {SALARY}},
      {"labels sorted by code point", "10.0.0.1 DE89370400440532013000", {IBAN, IP}},
  });
}

// A word boundary that knew only ASCII letters would see a break between a Cyrillic letter and a
// digit and flag the number. Here a letter or digit of any script next to a value makes it part of
// a longer word, while a blank or CJK punctuation still separates.
TEST_F(PiiDetector, LettersOfEveryScriptAreWordCharacters) {
  expect_labels({
      {"Cyrillic before", "\u0414\u0420123-45-6789", {}},
      {"Arabic after", "123-45-6789\u0639", {}},
      {"Greek before a salary word", "\u03a9salary", {}},
      {"CJK before an IP address", "\u65e5\u672c10.0.0.1", {}},
      {"Devanagari digit before", "\u0967123-45-6789", {}},
      {"Cyrillic separated by a blank", "\u0414\u0420 123-45-6789", {SSN}},
      {"CJK punctuation is no word character", "\u300c123-45-6789\u300d", {SSN}},
      {"accented letter before a tax ID", "\u00e98123456789", {}},
      {"German word continues with umlaut", "Lohn\u00e4nderung", {}},
  });
}

// Start is the first character of the match and end is one past the last, both counted in code
// points and not in bytes. A match goes through the patterns in their fixed order, and by position
// only within one pattern.
TEST_F(PiiDetector, OffsetsAreCodePointsInPatternThenPositionOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PIIMatch> expected;
  };
  // In "Größe: 123-45-6789" seven characters precede the number, though they take nine bytes, so
  // the match is 7 to 18. The card case ends at 25, not 24, as the blank after the last group
  // belongs to the match. In the order case the IBAN at 9 comes before the address at 0, because
  // its pattern comes first.
  const std::vector<Case> cases = {
      {"ASCII", "SSN 123-45-6789", {{SSN, 4, 15}}},
      {"two-byte letters before", "Gr\u00f6\u00dfe: 123-45-6789", {{SSN, 7, 18}}},
      {"four-byte emoji before", "\U0001F600 10.0.0.1", {{IP, 2, 10}}},
      {"invalid byte counts as one character", "\xff 123-45-6789", {{SSN, 2, 13}}},
      {"truncated sequence at the end", "123-45-6789 \xc3", {{SSN, 0, 11}}},
      {"card match ends after the blank before a word",
       "Card 4111 1111 1111 1111 expires",
       {{CARD, 5, 25}}},
      {"pattern order before position",
       "10.0.0.1 DE89370400440532013000 10.0.0.2",
       {{IBAN, 9, 31}, {IP, 0, 8}, {IP, 32, 40}}},
      {"patterns may overlap", "$ 8123456789", {{MONEY, 0, 12}, {HU_TAX, 2, 12}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_text(c.text), c.expected);
  }
}

// A reader shows a non-breaking hyphen, an en dash or a minus sign as a
// hyphen; so does the scan, one character for one.
TEST_F(PiiDetector, ReadsEveryDashAsAHyphen) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PIIMatch> expected;
  };
  // An en dash takes three bytes in UTF-8 but counts as one character, so after "é" and a blank
  // the number still spans 2 to 13, the same eleven characters as with plain hyphens.
  const std::vector<Case> cases = {
      {"non-breaking hyphens", "SSN 123\u201145\u20116789", {{SSN, 4, 15}}},
      {"en dashes after a two-byte letter", "\u00e9 123\u201345\u20136789", {{SSN, 2, 13}}},
      {"minus signs", "123\u221245\u22126789", {{SSN, 0, 11}}},
      {"fullwidth hyphens in a card number", "4111\uff0d1111\uff0d1111\uff0d1111", {{CARD, 0, 19}}},
      {"a bullet is no dash", "123\u202245\u20226789", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_text(c.text), c.expected);
  }
}

// The scan reads what a reader sees: characters drawn as nothing (and a
// terminal's escape sequences) are not there, every script's and form's
// digits are digits, spaces of every width are spaces, and a line with direction
// controls is read in the order it is shown as well as in the order it is
// stored. Offsets stay those of the text as given, so the card marks the
// characters that show the number.
TEST_F(PiiDetector, ReadsTextAsAReaderShowsIt) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PIIMatch> expected;
  };
  // Hidden characters inside a match widen its range: eleven visible characters and one zero-width
  // space give 4 to 16. In the first colour case, five characters of escape sequence precede the
  // number and the sequences between its groups are counted in, hence 5 to 39. For text under a
  // right-to-left override, 9876-54-321 is read backwards as 123-45-6789, but the range is that of
  // the stored characters. Where both readings find the same number, it is reported once.
  const std::vector<Case> cases = {
      {"a zero-width space inside", "SSN 123-45\u200B-6789", {{SSN, 4, 16}}},
      {"a soft hyphen inside", "123\u00AD-45-6789 ok", {{SSN, 0, 12}}},
      {"a word joiner and a byte-order mark in a card number", "4111\u2060 1111 1111 11\uFEFF11", {{CARD, 0, 21}}},
      {"a zero-width joiner in an IBAN", "DE8937040044\u200D0532013000", {{IBAN, 0, 23}}},
      {"an invisible character after the number joins it to the word", "123-45-6789\u200Bx", {}},
      {"fullwidth digits", "\uFF11\uFF12\uFF13-\uFF14\uFF15-\uFF16\uFF17\uFF18\uFF19", {{SSN, 0, 11}}},
      {"fullwidth digits and hyphens", "ID \uFF11\uFF12\uFF13\uFF0D\uFF14\uFF15\uFF0D\uFF16\uFF17\uFF18\uFF19",
       {{SSN, 3, 14}}},
      {"Arabic-Indic digits", "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", {{SSN, 0, 11}}},
      {"mathematical digits in an IP address", "\U0001D7CF\U0001D7CE.0.0.1", {{IP, 0, 8}}},
      {"a right-to-left override", "SSN \u202E9876-54-321\u202C.", {{SSN, 5, 16}}},
      {"an override that runs to the end of the line", "\u202E9876-54-321\nnext", {{SSN, 1, 12}}},
      {"an override only on the line that holds it", "\u202Ex\n9876-54-321", {}},
      {"a reversed card number", "\u202E1111 1111 1111 1114\u202C", {{CARD, 1, 20}}},
      {"an override inside a right-to-left isolate", "a \u2067\u202E9876-54-321\u202C\u2069 b", {{SSN, 4, 15}}},
      {"an isolate without an override keeps digits in order", "\u2067123-45-6789\u2069", {{SSN, 1, 12}}},
      {"the stored order is still read", "\u202E123-45-6789\u202C", {{SSN, 1, 12}}},
      {"a left-to-right override finds it once", "\u202D123-45-6789\u202C", {{SSN, 1, 12}}},
      {"a reversed salary word", "\u202Eyralas\u202C", {{SALARY, 1, 7}}},
      {"a lone right-to-left mark changes nothing", "123-45-\u200F6789", {{SSN, 0, 12}}},
      {"no-break spaces between a card number's groups", "4111\u00A01111\u00A01111\u00A01111", {{CARD, 0, 19}}},
      {"narrow no-break spaces in a card number", "4111\u202F1111\u202F1111\u202F1111", {{CARD, 0, 19}}},
      {"thin spaces in a card number", "4111\u20091111\u20091111\u20091111", {{CARD, 0, 19}}},
      {"superscript digits", "SSN \u00B9\u00B2\u00B3-\u2074\u2075-\u2076\u2077\u2078\u2079", {{SSN, 4, 15}}},
      {"circled digits", "\u2460\u2461\u2462-\u2463\u2464-\u2465\u2466\u2467\u2468", {{SSN, 0, 11}}},
      {"a circled ten is no digit", "\u2460\u2461\u2462-\u2463\u2464-\u2465\u2466\u2467\u2469", {}},
      {"terminal colours between a card number's groups",
       "\x1b[31m4111\x1b[0m 1111 \x1b[1;32m1111\x1b[0m 1111", {{CARD, 5, 39}}},
      {"a terminal title command inside a number", "123-45\x1b]0;t\x07-6789", {{SSN, 0, 17}}},
      {"an unended title command ends at a character outside ASCII", "SSN \x1b]0;\u00e9 123-45-6789", {{SSN, 10, 21}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_text(c.text), c.expected);
  }
}

// Patterns that catch a value are masked, while those that catch only a telling word, such as
// "Geburtsdatum" or "salary", pass unchanged, since the word gives away no value.
TEST_F(PiiDetector, MasksValueBearingMatchesOnly) {
  struct Case {
    std::string label;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {IP, "192.168.100.200", "19\u2022.\u2022\u2022\u2022.\u2022\u2022\u2022.\u202200"},
      {IP, "1.2.3.4", "\u2022.\u2022.\u2022.\u2022"},
      {SSN, "123-45-6789", "12\u2022-\u2022\u2022-\u2022\u202289"},
      {UK_NI, "AB12", "\u2022\u2022\u2022\u2022"},
      {IBAN, "DE8937", "DE\u2022\u202237"},
      {TAJ, "\u00c1b\u03a9 12\u00e9", "\u00c1b\u2022 \u20222\u00e9"},
      {DE_REF, "Geburtsdatum", "Geburtsdatum"},
      {HU_REF, "lakc\u00edme", "lakc\u00edme"},
      {SALARY, "salary", "salary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.text);
    EXPECT_EQ(describe_match_for_audit(c.label, c.text), c.expected);
  }
}

// Nothing has called init_pii_detection for this test's principal, so the values seen here are the
// built-in defaults: detection and both optional categories on, match details in the audit off.
TEST_F(PiiDetector, NeverInitialisedPrincipalGetsDefaults) {
  EXPECT_TRUE(is_pii_detection_enabled());
  EXPECT_FALSE(is_pii_audit_match_details_enabled());
  EXPECT_EQ(detect_pii_categories("10.0.0.1 $50"), (Labels{MONEY, IP}));
}

// The main switch silences detect_pii_categories and scan_pii_for_audit. The functions beneath
// them, scan_text and detect_categories, ignore it, so code that calls those directly has to ask
// is_pii_detection_enabled itself.
TEST_F(PiiDetector, DetectionSwitchGatesOnlyTheGateEntryPoints) {
  init_pii_detection(false, true, true, true);
  const std::string text = "SSN 123-45-6789";
  EXPECT_TRUE(detect_pii_categories(text).empty());
  EXPECT_TRUE(scan_pii_for_audit(text).empty());
  EXPECT_EQ(scan_text(text).size(), 1u);
  EXPECT_EQ(detect_categories(text), Labels{SSN});

  set_pii_detection_enabled(true);
  EXPECT_EQ(detect_pii_categories(text), Labels{SSN});
  // The audit match carries the text as found, unmasked. Masking is a separate step, done by
  // describe_match_for_audit.
  EXPECT_EQ(scan_pii_for_audit(text), (std::vector<PIIAuditMatch>{{SSN, "123-45-6789"}}));
  EXPECT_TRUE(scan_pii_for_audit("").empty());
}

// Unlike the main switch, an optional category that is off is missing from scan_text as well.
TEST_F(PiiDetector, OptionalCategoriesSwitchOffAndOnLive) {
  init_pii_detection(true, false, false);
  EXPECT_TRUE(scan_text("10.0.0.1").empty());
  EXPECT_TRUE(scan_text("$50").empty());
  EXPECT_TRUE(detect_pii_categories("10.0.0.1 $50").empty());

  // The change takes effect on the next scan without another init_pii_detection, and it leaves the
  // other category as it was.
  set_pii_category_enabled("detect_ip_addresses", true);
  EXPECT_EQ(detect_pii_categories("10.0.0.1 $50"), Labels{IP});
  set_pii_category_enabled("detect_financial_figures", true);
  EXPECT_EQ(detect_pii_categories("10.0.0.1 $50"), (Labels{MONEY, IP}));
}

TEST_F(PiiDetector, OptionalCategoryKeysAndLabels) {
  EXPECT_EQ(optional_category_keys(), (Labels{"detect_ip_addresses", "detect_financial_figures"}));
  EXPECT_EQ(optional_category_label("detect_ip_addresses"), IP);
  EXPECT_EQ(optional_category_label("detect_financial_figures"), MONEY);
  // "enabled" is a key of the same settings section but names no category, so the lookup throws
  // and does not return an empty label.
  EXPECT_THROW(optional_category_label("enabled"), LookupFailureError);
}

TEST_F(PiiDetector, ChangesLogAndNotifyTheListener) {
  testing::LogCapture log;
  int calls = 0;
  // The listener holds a reference to the local counter, so it must be removed before the test
  // ends; the nullptr call further down does that.
  set_pii_detection_changed_listener([&calls] { ++calls; });
  // A restart's re-initialisation keeps the listener.
  init_pii_detection(true);
  // Initialising is not reported as a change.
  EXPECT_EQ(calls, 0);

  set_pii_detection_enabled(false);
  EXPECT_TRUE(log.contains("PII detection gate disabled"));
  set_pii_category_enabled("detect_ip_addresses", false);
  EXPECT_TRUE(log.contains("PII category 'IP address' disabled"));
  set_pii_category_enabled("detect_ip_addresses", true);
  EXPECT_TRUE(log.contains("PII category 'IP address' enabled"));
  // One call for each of the three switches set above, including the one that turns a category
  // back on.
  EXPECT_EQ(calls, 3);

  // A real setting, but not an optional category. The refusal comes without a notification, and
  // detection stays off as set earlier.
  EXPECT_THROW(set_pii_category_enabled("audit_match_details", false), LookupFailureError);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(is_pii_detection_enabled());

  // With the listener gone, the next change still works and the counter stays at 3.
  set_pii_detection_changed_listener(nullptr);
  set_pii_detection_enabled(true);
  EXPECT_EQ(calls, 3);
}

TEST_F(PiiDetector, ReloadAppliesTheSectionToEveryKnownPrincipal) {
  // A second principal shows that the reload reaches beyond the current one.
  const Principal other{"pii-reload-other", "", "", false};
  {
    // The other principal becomes known by being initialised under its own scope. The inner block
    // ends that scope, so the next init_pii_detection applies to the test's own principal again.
    principal_scope scope(other);
    init_pii_detection(true);
  }
  init_pii_detection(true);

  // The section mixes real booleans with the text "no", and both must switch things off.
  auto section = nlohmann::ordered_json::parse(
      R"({"enabled": false, "detect_ip_addresses": false, "audit_match_details": true,
          "detect_financial_figures": "no"})");
  // The returned ids tell which principals were changed. The checks look for the two of this test
  // and not for an exact list, as other tests in the same process may have left principals of
  // their own.
  const auto ids = reload_pii_detection_for_all_principals(section);
  EXPECT_NE(std::find(ids.begin(), ids.end(), other.id), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), current_principal().id), ids.end());

  // The braced list copies both principals before the loop starts, so changing the current
  // principal inside the loop does not affect what is visited.
  for (const Principal& who : {current_principal(), other}) {
    principal_scope scope(who);
    SCOPED_TRACE(who.id);
    EXPECT_FALSE(is_pii_detection_enabled());
    EXPECT_TRUE(is_pii_audit_match_details_enabled());
    EXPECT_TRUE(scan_text("10.0.0.1").empty());
    EXPECT_TRUE(scan_text("$50").empty()) << "\"no\" switches the category off";
  }

  // A word that is no truth value changes no principal.
  EXPECT_THROW(reload_pii_detection_for_all_principals(nlohmann::ordered_json{{"enabled", "maybe"}}),
               ConfigurationError);
  // Still off from the section applied before. Had the refused section been applied in part or
  // reset to defaults, detection would be on.
  EXPECT_FALSE(is_pii_detection_enabled());

  // An empty section restores every default.
  reload_pii_detection_for_all_principals(nlohmann::ordered_json());
  // Keys that are absent go back to their defaults and do not keep the last value, so a reload
  // depends only on the section it is given.
  EXPECT_TRUE(is_pii_detection_enabled());
  EXPECT_FALSE(is_pii_audit_match_details_enabled());
  EXPECT_EQ(detect_categories("10.0.0.1"), Labels{IP});
}

// The section reads as the web section's switches do: under the YAML core
// schema "off" is a text, and it must switch detection off.
TEST(PiiDetectionSettings, SwitchesReadAsSettingsTruthValues) {
  using nlohmann::ordered_json;
  // Either expected holds the settings to be read, or it is empty and refusal holds the exact
  // message of the error.
  struct Case {
    std::string name;
    ordered_json settings;
    std::optional<PiiDetectionSettings> expected;  // none: refused
    std::string refusal;
  };
  const PiiDetectionSettings defaults;
  // The arguments follow the order of the struct's members: detection, IP addresses, financial
  // figures, match details in the audit.
  const auto with = [](bool enabled, bool ip, bool financial, bool audit) {
    return PiiDetectionSettings{enabled, ip, financial, audit};
  };
  // Switch words are read in any case, as "ON" and "Off" show, and the number 0 counts as false
  // just as the text "0" does. A null section or key is treated as absent. A refusal names the
  // setting by its dotted path and shows the value as JSON, so a text appears in quotes and a list
  // in brackets.
  const std::vector<Case> cases = {
      {"no section", ordered_json::object(), defaults, ""},
      {"a null section", {{"pii_detection", nullptr}}, defaults, ""},
      {"booleans", {{"pii_detection", {{"enabled", false}, {"audit_match_details", true}}}},
       with(false, true, true, true), ""},
      {"enabled: off", {{"pii_detection", {{"enabled", "off"}}}}, with(false, true, true, false), ""},
      {"enabled: no", {{"pii_detection", {{"enabled", "no"}}}}, with(false, true, true, false), ""},
      {"enabled: 0", {{"pii_detection", {{"enabled", 0}}}}, with(false, true, true, false), ""},
      {"enabled: \"0\"", {{"pii_detection", {{"enabled", "0"}}}}, with(false, true, true, false), ""},
      {"audit_match_details: yes", {{"pii_detection", {{"audit_match_details", "yes"}}}},
       with(true, true, true, true), ""},
      {"audit_match_details: ON", {{"pii_detection", {{"audit_match_details", "ON"}}}},
       with(true, true, true, true), ""},
      {"optional categories off",
       {{"pii_detection", {{"detect_ip_addresses", "Off"}, {"detect_financial_figures", "false"}}}},
       with(true, false, false, false), ""},
      {"null keys take their defaults", {{"pii_detection", {{"enabled", nullptr}}}}, defaults, ""},
      {"an unknown word", {{"pii_detection", {{"enabled", "maybe"}}}}, std::nullopt,
       "The setting pii_detection.enabled must be true or false, not \"maybe\"."},
      {"a list", {{"pii_detection", {{"audit_match_details", ordered_json::array({true})}}}}, std::nullopt,
       "The setting pii_detection.audit_match_details must be true or false, not [true]."},
      {"a section that is no mapping", {{"pii_detection", "off"}}, std::nullopt,
       "The setting pii_detection must be a mapping, not \"off\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(read_pii_detection_settings(c.settings), *c.expected);
      continue;
    }
    try {
      read_pii_detection_settings(c.settings);
      // Reached only when no error was thrown, which would otherwise let a refused case pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

// The scan tries each pattern only where a pass over the text says it could
// start; searching the whole text must never find more. Random texts built
// from pieces of every pattern, separators, other scripts, look-alike case
// folds and broken UTF-8 hold the two to the same result.
TEST_F(PiiDetector, CandidateScanFindsWhatAFullSearchFinds) {
  // Pieces are joined with nothing in between, so values run into each other and into letters, and
  // boundaries fall in unlikely places. Blanks, hyphens and full stops are listed more than once
  // to be drawn more often, which lets fragments join up into whole values. A new pattern needs
  // its values and fragments added here, or this test says little about it.
  const std::vector<std::string> pieces = {
      // Whole values.
      "123-45-6789", "10.0.0.1", "255.249.199.99", "4111 1111 1111 1111", "4222 2222 2222 2", "4222222222222",
      "3782 822463 10005", "$50", "15 usd", "\u20ac 1.234,56", "TAJ sz\u00e1m: 123 456 789",
      "Steuer-IdNr.: 12 345 678 901", "DE89370400440532013000", "gb82west12345698765432", "AB123456C",
      "8123456789", "123456AB", "12345678A123",
      // Fragments of values.
      "AB12", "4111", "1111", "41", "123", "45", "6789", "10", "0", "255", "1", "$", "\u20ac", "\u00a3", "EUR",
      "usd", "GBP", "chf", "Ft", "HUF", "TAJ", "sz\u00e1m", "szama", "Steuer", "liche", "IdNr", "ID",
      "Identifikationsnummer",
      // Words, accented and plain.
      "szem\u00e9lyi", "lakc\u00edm", "sz\u00fclet\u00e9si", "szuletesi hely", "id\u0151", "anyja", "nev",
      "\u00fatlev\u00e9l", "utlevel szam", "fizet\u00e9s", "j\u00f6vedelem", "jovedelem", "brutt\u00f3",
      "b\u00e9r", "nettobereich", "Personalausweisnummer", "Sozialversicherungsnummer", "Geburtsort",
      "Wohnanschrift", "Anschrift", "Reisepassnummer", "Gehalt", "Verg\u00fctung", "Netto", "lohn", "Jahreslohn",
      "Monatslohn", "abrechnung", "social security number", "date of birth", "passport number",
      "national insurance number", "home address", "driver's licence number", "salary", "pay slip",
      "take-home pay",
      // Long s and Kelvin sign fold to ASCII letters; other scripts; non-letters.
      "\u017falary", "\u212a", "\u00c9", "\u00da", "\u0416", "\u65e5", "\u0967", "\u00d7", "\u00f7", "\u0482",
      // Invisible characters, other digits, direction controls and what they reverse.
      "\u200b", "\u00ad", "\ufeff", "\uff11", "\uff18", "\u0661", "\u202e", "\u202d", "\u202c", "\u2067",
      "\u2069", "9876-54-321", "yralas",
      // Separators, spaces, broken UTF-8, plain letters.
      "_", " ", " ", " ", "-", "-", ".", ".", ",", ":", "\n", "\u00a0", "\u3000", "\xff", "\xc3", "a", "x",
  };
  // The seed is fixed and the numbers are taken with a plain remainder. The C++ standard fixes the
  // output of mt19937 but not that of its distributions, so every platform gets the same texts and
  // a failure can be repeated.
  std::mt19937 random(20240601);
  std::array<bool, PII_PATTERN_COUNT> all;
  // Every pattern is switched on, the optional ones too.
  all.fill(true);
  using Found = std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::string>>;
  // Runs either scan and gathers its matches in a comparable form. The matched text is copied out
  // of its view. The sort looks at the pattern alone and is stable, so matches of one pattern keep
  // the order they were reported in, and a scan that reports them out of order still fails.
  auto collect = [&](auto scan, const std::string& text) {
    Found found;
    scan(text, all, [&](std::size_t pattern, std::size_t start, std::size_t end, std::string_view matched) {
      found.emplace_back(pattern, start, end, std::string(matched));
      return true;
    });
    // Each pattern's matches come in position order; patterns may interleave.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    return found;
  };
  std::size_t total = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 1 and 24 pieces, so a text is never empty.
    const int count = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    const Found fast = collect(scan_pii_patterns, text);
    // Stops at the first difference and prints the text that caused it. Both sides must agree on
    // pattern, range and matched text, not merely on the number of matches.
    ASSERT_EQ(fast, collect(scan_pii_patterns_unfiltered, text)) << text;
    total += fast.size();
  }
  // The texts did contain personal data, so the comparison meant something.
  EXPECT_GT(total, 1000u);
}

TEST_F(PiiDetector, ScansSeeEitherTheOldOrTheNewCategorySet) {
  const std::string text = "a 10.0.0.1 b 10.0.0.2 c 123-45-6789";
  // The switches belong to a principal, and a new thread does not take over this one. The captured
  // context lets the scanners run as the same principal whose category is being flipped.
  const CallContext context = CallContext::capture();
  constexpr int SCANNERS = 4;
  // The threads record what they see in atomics, and the main thread checks them after joining.
  std::atomic<int> finished{0};
  std::atomic<int> torn{0};

  std::vector<std::thread> scanners;
  for (int t = 0; t < SCANNERS; ++t) {
    // The lambda refers to locals of the test, so every thread must be joined before the test
    // returns.
    scanners.emplace_back([&] {
      call_context_scope scope(context);
      for (int n = 0; n < 1500; ++n) {
        int ip = 0;
        int ssn = 0;
        for (const auto& match : scan_text(text)) {
          ip += match.category == IP;
          ssn += match.category == SSN;
        }
        // The text has two IP addresses and one SSN. A scan under a single set of categories sees
        // both addresses or neither, so finding just one means the switch took effect halfway
        // through. The SSN is not optional and must turn up every time.
        if (ssn != 1 || (ip != 0 && ip != 2)) ++torn;
      }
      ++finished;
    });
  }
  // Flip for as long as anyone scans.
  int flips = 0;
  // The first flip turns the category off, and flipping goes on until the last scanner is done, so
  // changes overlap with scans throughout.
  for (bool on = false; finished.load() < SCANNERS; on = !on, ++flips) {
    set_pii_category_enabled("detect_ip_addresses", on);
  }
  // The loop may have ended with the category off, and the final check expects it on.
  set_pii_category_enabled("detect_ip_addresses", true);
  for (auto& thread : scanners) thread.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(flips, 0);
  EXPECT_EQ(detect_categories(text), (Labels{IP, SSN}));
}

}  // namespace
}  // namespace corvane
