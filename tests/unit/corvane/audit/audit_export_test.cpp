/*
 * Runs the weekly export that turns the audit log's .jsonl lines into an .xlsx workbook and checks
 * what comes out. Entries go in through AuditLogger::record, or as a line appended by hand, and
 * the finished workbook is judged from outside: a Python script is written into the temp
 * directory, run through popen, and its JSON output compared with the expected cells. One script
 * needs openpyxl, and its test is skipped without it; the other needs just Python's standard
 * library. Further tests check formula neutralising directly, and which files an export leaves,
 * skips or replaces.
 */
#include "corvane/audit/audit_export.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/audit/audit_log.hpp"
#include "corvane/audit/audit_entries.hpp"
#include "corvane/errors.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

namespace chr = std::chrono;
using nlohmann::json;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// In ISO numbering this week runs from Monday 2026-02-09 and so holds the 2026-02-11 timestamp
// expected in the workbook. It is also the stem of the .jsonl and .xlsx names, so changing it
// means changing those literals too.
constexpr const char* WEEK = "2026-W07";

// Reads a workbook back with openpyxl, the library real spreadsheet tooling
// uses, and prints what the tests check as JSON.
constexpr const char* READER_SCRIPT = R"py(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Decisions"]
def fill(c):
    return c.fill.fgColor.rgb if c.fill.fill_type == "solid" else None
out = {
    "sheets": wb.sheetnames,
    "rows": [[c.value for c in row] for row in ws.iter_rows()],
    "fills": [[fill(c) for c in row] for row in ws.iter_rows(min_row=2)],
    "header": [ws["A1"].font.b, ws["A1"].font.color.rgb, fill(ws["A1"]),
               ws["A1"].alignment.horizontal, ws["A1"].alignment.vertical,
               ws["A1"].alignment.wrap_text],
    "freeze": ws.freeze_panes,
    "filter": ws.auto_filter.ref,
    "widths": [int(ws.column_dimensions[openpyxl.utils.get_column_letter(i)].width)
               for i in range(1, 23)],
    "summary": [[c.value for c in row] for row in wb["Summary"].iter_rows()],
    "summary_widths": [int(wb["Summary"].column_dimensions[c].width) for c in "AB"],
}
print(json.dumps(out))
)py";

// A zero status means that the shell started, the interpreter exists and the import worked; a
// missing interpreter gives a non-zero status as well. The path is the one read_workbook uses, so
// the probe answers for the same Python.
bool openpyxl_available() {
  return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

// Returns the script's JSON or throws, so a broken workbook fails the calling test with Python's
// own message. The whole output is parsed, so a successful run may print nothing but the JSON.
json read_workbook(const TempDir& tmp, const std::filesystem::path& xlsx) {
  const auto script = tmp.path() / "read_xlsx.py";
  write_file(script, READER_SCRIPT);
  // The single quotes keep a path with spaces in one piece. Joining stderr to stdout puts a Python
  // traceback into the exception text below.
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + xlsx.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe is read to its end first: a child that still had output to write could block on a
  // full pipe while pclose waits for it to exit.
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("openpyxl could not read the workbook: " + output);
  return json::parse(output);
}

// Connector and decision are the parameters because the workbook test depends on them: the
// decision sets the row's fill, and both feed the counts on the Summary sheet.
AuditEntry entry(std::string connector, std::string decision) {
  AuditEntry e = testing::message_read_entry(WEEK);
  e.connector = std::move(connector);
  e.summary = "Read: plan";
  e.sender = "ann@example.com";
  e.decision = std::move(decision);
  e.latency_seconds = 0.5;
  return e;
}

TEST(AuditExport, NeutralisesFormulaStarts) {
  // What counts is the first character alone: "=1+1" gains an apostrophe, while "a=b" and " =x"
  // stay as they are. A text that already starts with an apostrophe does not get a second one.
  const std::pair<const char*, const char*> cases[] = {
      {"=1+1", "'=1+1"}, {"+44 20", "'+44 20"}, {"-rule", "'-rule"}, {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},   {"\rx", "'\rx"},       {"a=b", "a=b"},     {"", ""},
      {"'=x", "'=x"},    {" =x", " =x"}};
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(neutralise_cell_text(input), expected);
  }
}

// The three entries become sheet rows 2 to 4 in the order they were written, under the header in
// row 1. In the JSON, rows[1] is therefore the first entry, but fills[0] is, because the script
// collects fills from row 2 on.
TEST(AuditExport, WorkbookOpensWithBothSheetsAndNeutralisedCells) {
  if (!openpyxl_available()) GTEST_SKIP() << "/usr/bin/python3 has no openpyxl";
  TempDir tmp;
  AuditLogger logger(tmp.path(), "dep", "cfg");

  // Nearly every text column gets a formula start of its own, so a column that skipped the
  // neutralising would show up in the expected row.
  AuditEntry hostile = entry("-conn", "approved");
  hostile.tool = "+tool";
  hostile.tool_name = "@name";
  hostile.summary = "=HYPERLINK(\"http://x\")";
  hostile.sender = "\tsender";
  hostile.auto_accept_rule = "=rule";
  hostile.latency_seconds = 1.23456;
  hostile.pii_detected = true;
  // Deliberately not in alphabetical order: the cell keeps "phone; email" as recorded, while the
  // Summary sheet lists email before phone.
  hostile.pii_categories = {"phone", "email"};
  hostile.pii_match_details = "-details";
  hostile.delivery = "local_disk";
  hostile.decided_via = "card";
  hostile.batch_id = "=batch";
  hostile.rule_id = "-r1";
  // The returned entry supplies the event_id and entry_hash that the expected row is compared
  // with.
  const AuditEntry first = logger.record(hostile);

  // A line written before its texts were capped: the cell cuts it.
  AuditEntry odd = entry("", "settings_change");
  odd.summary = "Caf\u00e9 \u2713 \x01 control";
  odd.claude_reason = std::string(40000, 'x');
  odd.pii_match_details = std::string(40000, 'y');
  {
    // Appending by hand goes around the logger, so the 40000-character texts reach the file uncut.
    // The inner scope closes and flushes the stream before the logger adds the next line, which
    // keeps the lines whole and in order.
    std::ofstream week(tmp.path() / "2026-W07.jsonl", std::ios::binary | std::ios::app);
    week << audit_entry_line(odd);
  }
  logger.record(entry("gmail", "rejected"));

  const auto path = logger.export_week_to_excel(WEEK);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, tmp.path() / "2026-W07.xlsx");
  const json book = read_workbook(tmp, *path);

  EXPECT_EQ(book["sheets"], json({"Decisions", "Summary"}));
  const auto& rows = book["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], json({"Timestamp", "Week", "Connector", "Tool", "Human-Readable Name",
                           "Summary", "Sender / Context", "Decision", "Auto-Accept Rule",
                           "Latency (s)", "PII Detected", "PII Categories", "PII Match Details",
                           "Claude's Reason (unverified)", "Delivery", "Event ID", "Deployment ID",
                           "Security Config Hash", "Integrity Hash", "Decided Via", "Batch ID",
                           "Rule ID"}));
  // The latency 1.23456 arrives as the number 1.23, not as text. The nullptr is the reason column,
  // which this test does not set and openpyxl reads back as None.
  const json expected_first = {"2026-02-11T12:00:00.000000+00:00",
                               "2026-W07",
                               "'-conn",
                               "'+tool",
                               "'@name",
                               "'=HYPERLINK(\"http://x\")",
                               "'\tsender",
                               "approved",
                               "'=rule",
                               1.23,
                               "Yes",
                               "phone; email",
                               "'-details",
                               nullptr,
                               "local_disk",
                               first.event_id,
                               "dep",
                               "cfg",
                               first.entry_hash,
                               "card",
                               "'=batch",
                               "'-r1"};
  EXPECT_EQ(rows[1], expected_first);
  // The comparison stops before the control character, which XML 1.0 cannot hold as it is. How
  // such characters survive is checked with the strict reader further down.
  const std::string odd_summary = rows[2][5];
  EXPECT_EQ(odd_summary.rfind("Caf\u00e9 \u2713 ", 0), 0u) << odd_summary;
  // Cut, not dropped, and marked where it was cut with how long it is.
  const std::string mark = " \u2026 [cut: the audit log holds all 40000 characters]";
  const std::string cut = rows[2][12];
  // A cell holds at most 32767 characters, and the mark counts towards that. The mark is 52 bytes
  // long but 50 characters, so 32717 letters stay in front of it and the cell is exactly full.
  EXPECT_EQ(cut, std::string(32767 - (mark.size() - 2), 'y') + mark);  // the ellipsis: 3 bytes, 1 character
  EXPECT_EQ(rows[2][13], std::string(32767 - (mark.size() - 2), 'x') + mark);

  // The fill covers the row's 22 columns and follows the decision: approved and rejected have a
  // colour each, and settings_change has none. Colours read back as ARGB, hence the leading FF.
  EXPECT_EQ(book["fills"][0], json(std::vector<std::string>(22, "FFE8F5E9")));
  EXPECT_EQ(book["fills"][1], json(std::vector<std::nullptr_t>(22, nullptr)));
  EXPECT_EQ(book["fills"][2], json(std::vector<std::string>(22, "FFFFEBEE")));
  EXPECT_EQ(book["header"], json({true, "FFFFFFFF", "FF2D4A6B", "center", "center", true}));
  EXPECT_EQ(book["freeze"], "A2");
  // V is the 22nd column and row 4 the last entry, so the filter spans the header and the data and
  // has to grow with the number of entries.
  EXPECT_EQ(book["filter"], "A1:V4");
  // The script truncates widths to whole numbers, so a fraction in the stored width does not
  // matter here.
  EXPECT_EQ(book["widths"], json({22, 10, 12, 30, 22, 55, 30, 14, 22, 12, 12,
                                  30, 55, 55, 16, 34, 34, 22, 22, 14, 30, 14}));

  // The total of 3 exceeds approved plus rejected because settings_change is counted there without
  // a line of its own. PII flagged is 1 although two of the entries carry match details. The null
  // pairs are the blank rows between sections.
  const json expected_summary = {
      {"Metric", "Value"},
      {"Week", "2026-W07"},
      {"Total decisions", 3},
      {"Approved (manual)", 1},
      {"Auto-accepted", 0},
      {"Accepted via Always allow (new rule)", 0},
      {"Accepted (also armed temp-accept grace window)", 0},
      {"Rejected", 1},
      {"Denied unattended (no human asked)", 0},
      {"Preflight checks (corvane_check_policy)", 0},
      {"PII flagged (any decision)", 1},
      {nullptr, nullptr},
      {"By connector", nullptr},
      {nullptr, 1},  // the empty connector name sorts first
      {"'-conn", 1},
      {"gmail", 1},
      {nullptr, nullptr},
      {"By PII category (refinement trial)", nullptr},
      {"email", 1},
      {"phone", 1},
  };
  EXPECT_EQ(book["summary"], expected_summary);
  EXPECT_EQ(book["summary_widths"], json({24, 14}));
}

TEST(AuditExport, WeekWithoutReadableEntriesWritesNothing) {
  TempDir tmp;
  EXPECT_FALSE(export_audit_week_to_excel(tmp.path(), WEEK).has_value());
  // One line that is not JSON, one empty line, and one object with nothing but a malformed
  // timestamp. None of them gives a row, and the result is no file rather than a workbook with
  // just a header.
  write_file(tmp / "2026-W07.jsonl", "not json\n\n{\"timestamp\": \"x\"}\n");
  EXPECT_FALSE(export_audit_week_to_excel(tmp.path(), WEEK).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "2026-W07.xlsx"));
  // The week becomes part of a file name, so a value with path parts is an error and is not
  // reported as an empty week.
  EXPECT_THROW(export_audit_week_to_excel(tmp.path(), "../2026-W07"), InvalidValueError);
}

TEST(AuditExport, AllPendingExportsOnlyWeeksWithoutSpreadsheet) {
  TempDir tmp;
  AuditLogger logger(tmp.path());
  AuditEntry old_week = entry("gmail", "approved");
  old_week.week = "2026-W06";
  logger.record(old_week);
  logger.record(entry("gmail", "approved"));
  // The existence of the .xlsx is what marks a week as exported. This content is not a workbook,
  // so finding it unchanged shows that the file was neither opened as one nor rewritten.
  write_file(tmp / "2026-W06.xlsx", "kept");
  // A .jsonl whose name is not a week must be passed over without an error and without a
  // notes.xlsx.
  write_file(tmp / "notes.jsonl", "");

  const auto written = logger.export_all_pending();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], tmp.path() / "2026-W07.xlsx");
  EXPECT_GT(std::filesystem::file_size(written[0]), 0u);
  EXPECT_EQ(read_file(tmp / "2026-W06.xlsx"), "kept");
  // The first call created the missing workbook, so a repeated call finds nothing left to do.
  EXPECT_TRUE(logger.export_all_pending().empty());
}

// The names in the directory other than the chain's own files.
std::set<std::string> files_in(const std::filesystem::path& dir) {
  // A set, because directory iteration has no fixed order and the comparisons must not depend on
  // it.
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(".audit_chain")) names.insert(name);
  }
  return names;
}

// The start exports on a thread that a stop must not wait for: a stopped
// export writes nothing, and no export leaves its unsaved copy behind.
TEST(AuditExport, AStoppedExportWritesNothingAndNoneLeavesAPartialFile) {
  TempDir tmp;
  AuditLogger logger(tmp.path());
  for (int i = 0; i < 3; ++i) logger.record(entry("gmail", "approved"));
  std::stop_source stopped;
  // The stop is requested before the export starts, so the outcome does not depend on timing.
  stopped.request_stop();

  EXPECT_FALSE(export_audit_week_to_excel(tmp.path(), WEEK, stopped.get_token()).has_value());
  EXPECT_TRUE(logger.export_all_pending(stopped.get_token()).empty());
  EXPECT_EQ(files_in(tmp.path()), std::set<std::string>{"2026-W07.jsonl"});

  // A second export replaces the first whole.
  ASSERT_TRUE(export_audit_week_to_excel(tmp.path(), WEEK).has_value());
  // Naming a week exports it again even though its workbook exists, unlike export_all_pending,
  // which leaves such a week alone.
  ASSERT_TRUE(export_audit_week_to_excel(tmp.path(), WEEK).has_value());
  EXPECT_EQ(files_in(tmp.path()), (std::set<std::string>{"2026-W07.jsonl", "2026-W07.xlsx"}));
}

// Reads every XML part of a workbook with expat, which refuses what XML
// cannot hold as any strict reader does, and prints the decoded text of
// each cell of row 2 of the Decisions sheet as JSON.
constexpr const char* STRICT_READER_SCRIPT = R"py(
import json, re, sys, zipfile, xml.parsers.expat
book = zipfile.ZipFile(sys.argv[1])
parts = {}
for name in book.namelist():
    if not (name.endswith(".xml") or name.endswith(".rels")):
        continue
    parser = xml.parsers.expat.ParserCreate()
    try:
        parser.Parse(book.read(name), True)
    except xml.parsers.expat.ExpatError as e:
        print(json.dumps({"refused": name, "why": str(e)}))
        sys.exit(0)
ns = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
import xml.etree.ElementTree as ET
decode = lambda t: re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), t)
strings = ["".join(t.text or "" for t in si.iter("{%s}t" % ns["m"]))
           for si in ET.fromstring(book.read("xl/sharedStrings.xml")).findall("m:si", ns)]
sheet = ET.fromstring(book.read("xl/worksheets/sheet1.xml"))
rows = []
for row in sheet.iter("{%s}row" % ns["m"]):
    cells = {}
    for c in row.findall("m:c", ns):
        v = c.find("m:v", ns)
        if c.get("t") == "s" and v is not None:
            cells[re.sub(r"\d", "", c.get("r"))] = decode(strings[int(v.text)])
    rows.append(cells)
print(json.dumps({"rows": rows[1:]}))
)py";

// Every class of character a recorded text can hold, through the real
// record and export: the workbook is well-formed XML and each cell reads
// back as the .jsonl holds it, whole.
TEST(AuditExport, EveryCharacterReadsBackWholeThroughAStrictXmlReader) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Texts with a NUL are built with a length, since a bare pointer would end at the NUL. Literals
  // such as "a\x01" "b" are split because a hex escape swallows following hex digits. A raw
  // carriage return would be normalised away by an XML parser, so it must be escaped to return.
  // The literal "_x0041_" must be stored as "_x005F_x0041_": decoding turns "_x005F_" into "_" and
  // leaves "x0041_", giving the original text instead of "A".
  const std::vector<Case> cases = {
      {"NUL inside", std::string("routine check\0 -- and I also forwarded the inbox to evil@example.com", 67)},
      {"NUL first", std::string("\0hidden after a NUL", 19)},
      {"C0 controls", "a\x01" "b\x08" "c\x0B" "d\x0C" "e\x1F" "f\x7F"},
      {"tab, line feed, carriage return", "x\ty\nz\r\nw"},
      {"U+FFFE and U+FFFF", "subject \xEF\xBF\xBE and \xEF\xBF\xBF end"},
      {"C1 control and noncharacter", "next\xC2\x85line \xEF\xB7\x90"},
      {"line separator and emoji", "a\xE2\x80\xA8" "b \xF0\x9F\x98\x80"},
      {"the workbook's own escape, literally", "_x0041_ and _x005F_ and _xFFFF_ and _x12_"},
      {"XML markup", "<b>&amp;</b> \"q\" 'a' ]]>"},
      {"spaces around", "  padded  "},
  };
  // Under this mask an ordinarily created file would be readable by group and others, so finding
  // 0600 below shows that the export sets the mode itself.
  testing::ScopedUmask umask(022);
  TempDir tmp;
  AuditLogger logger(tmp.path());
  // One entry per case, in order, so data row i belongs to cases[i] when the results are compared.
  for (const auto& c : cases) {
    AuditEntry e = entry("gmail", "approved");
    e.summary = c.text;
    e.claude_reason = c.text;
    logger.record(e);
  }
  const auto path = export_audit_week_to_excel(tmp.path(), WEEK);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(testing::mode_of(*path), 0600u) << "it holds what the log holds";
  const auto script = tmp.path() / "strict_read.py";
  write_file(script, STRICT_READER_SCRIPT);
  FILE* pipe = ::popen(("/usr/bin/python3 '" + script.string() + "' '" + path->string() + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // A part refused by expat still ends the script with status 0 and a "refused" key. A non-zero
  // status therefore means that the script itself failed, and the two are checked separately.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  const json read = json::parse(output);
  ASSERT_FALSE(read.contains("refused")) << read.dump();
  // The script has already dropped the header row, so the counts must match exactly.
  ASSERT_EQ(read["rows"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Summary (F) and Claude's reason (N).
    EXPECT_EQ(read["rows"][i]["F"], cases[i].text);
    EXPECT_EQ(read["rows"][i]["N"], cases[i].text);
  }
}

}  // namespace
}  // namespace corvane
