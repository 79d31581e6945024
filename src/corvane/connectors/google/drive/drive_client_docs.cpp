// DriveClient's Google Docs writes: a whole body replaced from Markdown, an
// exact piece of text replaced or formatted, and tables put in at their
// placeholder lines. Requests go strictly one after another; every step
// that needs indices re-reads the document first instead of computing a
// table's size in index units, which the service alone knows for sure.
// Nothing is rolled back: a failure after the first update leaves what was
// written so far, and the error the assistant sees says what that is.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/google/drive/docs_positions.hpp"
#include "corvane/connectors/google/drive/docs_requests.hpp"
#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/connectors/google/drive/drive_client_internal.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

std::string documents_path(const std::string& file_id) { return "/v1/documents/" + GoogleApi::id_segment(file_id); }

json range(std::int64_t start, std::int64_t end) { return {{"startIndex", start}, {"endIndex", end}}; }

void append(json& requests, json more) {
  for (auto& request : more) requests.push_back(std::move(request));
}

std::int64_t body_end_index(const json& doc) {
  std::int64_t end = 1;
  if (!doc.is_object() || !doc.contains("body") || !doc["body"].is_object()) return end;
  const json content = doc["body"].value("content", json::array());
  if (!content.is_array()) return end;
  for (auto it = content.rbegin(); it != content.rend(); ++it) {
    if (it->is_object() && it->contains("endIndex") && (*it)["endIndex"].is_number_integer()) {
      return (*it)["endIndex"].get<std::int64_t>();
    }
  }
  return end;
}

std::string revision_of(const json& doc) {
  if (!doc.is_object() || !doc.contains("revisionId") || !doc["revisionId"].is_string()) return {};
  return doc["revisionId"].get<std::string>();
}

// `title` is the document's as its card showed it.
WriteNotCompletedError doc_changed(const std::string& file_id, const std::string& base_revision,
                                   const std::string& now, std::string_view not_done, std::string_view title) {
  drive::drive_logger()->warn("Doc {}: revision {} is now {}; not {}", file_id, base_revision, now, not_done);
  return changed_after_card(shown_target("Google Doc", title, file_id), not_done, "it was changed", "document");
}

// The revision to write against: the card's, when given, which the
// document read now must still be at.
std::string required_revision(const json& doc, const std::string& file_id, const DocBase& base,
                              std::string_view not_done) {
  const std::string now = revision_of(doc);
  if (base.revision_id.empty()) return now;
  if (now != base.revision_id) throw doc_changed(file_id, base.revision_id, now, not_done, base.title);
  return base.revision_id;
}

// The matches of `find_text`, refused when there is none, or more than one
// without `replace_all`: an ambiguous match is never resolved by guessing.
std::vector<std::pair<std::int64_t, std::int64_t>> unique_matches(const DocPlainText& plain,
                                                                  const std::string& find_text, bool replace_all,
                                                                  const std::string& operation,
                                                                  std::optional<std::size_t> expected) {
  auto matches = find_text_matches(plain.text, utf8_to_utf16(find_text));
  // The card counted the matches it promised to change; a count that moved
  // since means text appeared or went while the card waited.
  if (expected && matches.size() != *expected) {
    throw WriteNotCompletedError("The document changed after the approval card was built: find_text " +
                                 quote_text(find_text) + " now matches " + std::to_string(matches.size()) +
                                 " time(s), and the card showed " + std::to_string(*expected) +
                                 ". Nothing was changed; call the tool again to review the document as it is now.");
  }
  if (matches.empty()) {
    throw DriveClientError(operation + ": find_text '" + find_text + "' not found in the document");
  }
  if (matches.size() > 1 && !replace_all) {
    throw DriveClientError(operation + ": find_text '" + find_text + "' matches " + std::to_string(matches.size()) +
                           " locations; add more surrounding context to make it unique, or set replace_all=true");
  }
  return matches;
}

// The non-text elements the matches' document ranges hold beyond their
// text, each kind once.
std::vector<std::string> spanned_elements(const json& doc, const DocPlainText& plain,
                                          const std::vector<std::pair<std::int64_t, std::int64_t>>& matches) {
  std::vector<std::string> names;
  for (const auto& [first, last] : matches) {
    const std::int64_t start = offset_to_docs_index(first, plain.runs, false);
    const std::int64_t end = offset_to_docs_index(last, plain.runs, true);
    if (end - start == last - first) continue;
    for (auto& name : non_text_between(doc, start, end)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

// The plain text leaves out tables and images, so a match across one maps
// to a range that holds it too: one delete would remove it, or one format
// change it, though the card named only the text.
void refuse_spanning(const json& doc, const DocPlainText& plain,
                     const std::vector<std::pair<std::int64_t, std::int64_t>>& matches, const std::string& find_text,
                     const std::string& operation, const std::string& effect) {
  const auto names = spanned_elements(doc, plain, matches);
  if (names.empty()) return;
  throw DriveClientError(operation + ": find_text '" + find_text + "' spans " + join_element_names(names) +
                         " in the document, which " + effect +
                         " with the text; choose find_text that lies on one side of it");
}

// A cell's runs as they stand: the cell already ends with its paragraph
// break, so none is added. The header row's runs arrive bold.
json cell_fill_requests(const std::vector<InlineRun>& cell, std::int64_t at) {
  return inline_runs_to_docs_requests(cell, at);
}

// The placeholder prefix, with as many "X"s after the stem as it takes
// that none of `texts` holds it: a line the person wrote that looks like a
// placeholder is never taken for one.
template <class... Text>
std::string free_placeholder_prefix(const Text&... texts) {
  const std::string_view stem =
      TABLE_PLACEHOLDER_PREFIX.substr(0, TABLE_PLACEHOLDER_PREFIX.size() - 1);
  std::size_t xs = 0;
  bool taken = false;
  const auto scan = [&](const auto& text) {
    using View = std::basic_string_view<typename std::decay_t<decltype(text)>::value_type>;
    const View view(text);
    const auto wanted = std::basic_string<typename View::value_type>(stem.begin(), stem.end());
    for (auto at = view.find(wanted); at != View::npos; at = view.find(wanted, at + 1)) {
      std::size_t run = 0;
      while (at + wanted.size() + run < view.size() && view[at + wanted.size() + run] == 'X') ++run;
      xs = std::max(xs, run);
      taken = true;
    }
  };
  (scan(texts), ...);
  return std::string(stem) + std::string(taken ? xs + 1 : 0, 'X') + "_";
}

// What the assistant is told when the tables stopped part-way: what was
// written, which tables are in, and the placeholder lines still standing.
std::string unfinished_tables_text(const std::string& file_id, const std::string& written,
                                   const std::vector<TableBlock>& tables, std::size_t done, bool half_done) {
  std::string text = "The Google Doc " + file_id + " was changed only in part, and nothing was rolled back: " +
                     written + ", and " + std::to_string(done) + " of " + std::to_string(tables.size()) +
                     " table(s) were put in";
  if (half_done) text += "; table " + std::to_string(done + 1) + " was put in but its cells were not filled";
  std::string standing;
  for (std::size_t i = done + (half_done ? 1 : 0); i < tables.size(); ++i) {
    standing += (standing.empty() ? "" : ", ") + tables[i].placeholder;
  }
  if (!standing.empty()) text += ". The Doc still holds the placeholder line(s) " + standing + " where tables belong";
  return text + ".";
}

bool flag_value(const std::string& text) {
  std::string value(trim_unicode_space(text));
  for (char& c : value) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return value == "true";
}

}  // namespace

const json& drive::checked_document(const json& doc) {
  // The text is body.content: a body without it, or either of another
  // kind, is no empty Doc. A Doc left without a body holds nothing.
  const ServiceAnswer reader("Drive");
  const auto body = reader.object(doc).find("body");
  if (body != doc.end()) reader.list(reader.object(doc, "body"), "content", WhenAbsent::Refuse);
  return doc;
}

json DriveClient::fetch_document(const std::string& file_id, const std::string& failure_prefix) {
  auto& api = docs_api();
  json doc = drive::wrapped(failure_prefix, [&] { return api.get(documents_path(file_id)); });
  drive::checked_document(doc);
  return doc;
}

void DriveClient::batch_update(const std::string& file_id, const json& requests, const std::string& failure_prefix,
                               const std::string& required_revision, std::string_view not_done,
                               std::string_view title) {
  json body{{"requests", requests}};
  if (!required_revision.empty()) body["writeControl"] = {{"requiredRevisionId", required_revision}};
  auto& api = docs_api();
  drive::wrapped(failure_prefix, [&] {
    try {
      return api.post(documents_path(file_id) + ":batchUpdate", body);
    } catch (const GoogleApiError& e) {
      // Docs refuses a stale revision with a 400 like any other bad
      // request: a document no longer at the revision sent is the refusal.
      if (!required_revision.empty() && e.status() == 400) {
        const std::string now = document_revision(file_id);
        if (now != required_revision) throw doc_changed(file_id, required_revision, now, not_done, title);
      }
      throw;
    }
  });
}

std::string DriveClient::document_revision(const std::string& file_id) {
  if (file_id.empty()) return {};
  return revision_of(fetch_document(file_id, "document_revision get(" + file_id + ") failed: "));
}

DocWrite DriveClient::write_doc_rich_content(const std::string& file_id, const std::string& markdown,
                                             const DocBase& base) {
  if (file_id.empty()) throw DriveClientError("write_doc_rich_content requires a non-empty file_id");
  const json doc = fetch_document(file_id, "write_doc_rich_content get(" + file_id + ") failed: ");
  const std::string revision = required_revision(doc, file_id, base, "written");
  const std::int64_t end = body_end_index(doc);
  // The old content goes, so only the new text could hold a look-alike.
  DocsContent content = markdown_to_docs_content(markdown, 1, free_placeholder_prefix(markdown));
  const std::vector<TableBlock>& tables = content.tables;

  json requests = json::array();
  if (end > 2) {
    // Everything but the body's last newline, which cannot go; its bullet
    // goes too, so a list written next does not join a list left there.
    requests.push_back({{"deleteContentRange", {{"range", range(1, end - 1)}}}});
    requests.push_back({{"deleteParagraphBullets", {{"range", range(1, 2)}}}});
  }
  append(requests, std::move(content.requests));
  if (!requests.empty()) {
    batch_update(file_id, requests, "write_doc_rich_content batchUpdate(" + file_id + ") failed: ", revision,
                 "written", base.title);
  }
  insert_tables(file_id, tables, "write_doc_rich_content",
                end > 2 ? "its old content was replaced by the new text" : "the new text was written");
  drive::drive_logger()->info("write_doc_rich_content {}: {} table(s)", file_id, tables.size());
  return DocWrite{.file_id = file_id};
}

void DriveClient::insert_tables(const std::string& file_id, const std::vector<TableBlock>& tables,
                                const std::string& caller, const std::string& written) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    bool inserted = false;
    try {
      insert_table_at_placeholder(file_id, tables[i], caller, inserted);
    } catch (const DriveClientError& error) {
      drive::drive_logger()->error("{} {}: stopped at table {} of {}: {}", caller, file_id, i + 1, tables.size(),
                                   error.what());
      throw WriteNotCompletedError(unfinished_tables_text(file_id, written, tables, i, inserted));
    }
  }
}

void DriveClient::insert_table_at_placeholder(const std::string& file_id, const TableBlock& table,
                                              const std::string& caller, bool& inserted) {
  const std::string lookup = caller + " table lookup(" + file_id + ") failed: ";
  const json doc = fetch_document(file_id, lookup);
  const DocPlainText plain = docs_plain_text_with_index_map(doc);
  const auto found = find_text_matches(plain.text, utf8_to_utf16(table.placeholder));
  if (found.size() != 1) {
    throw DriveClientError(caller + ": expected exactly one placeholder for a table, found " +
                           std::to_string(found.size()));
  }
  const std::int64_t start = offset_to_docs_index(found[0].first, plain.runs, false);
  const std::int64_t end = offset_to_docs_index(found[0].second, plain.runs, true);
  const auto rows = static_cast<std::int64_t>(table.rows.size());
  const auto columns = static_cast<std::int64_t>(table.rows.empty() ? 0 : table.rows.front().size());
  batch_update(file_id,
               json::array({{{"deleteContentRange", {{"range", range(start, end)}}}},
                            {{"insertTable", {{"rows", rows}, {"columns", columns}, {"location", {{"index", start}}}}}}}),
               caller + " table insert(" + file_id + ") failed: ");
  inserted = true;

  const auto cells = table_cell_start_indices(fetch_document(file_id, lookup), start, caller);
  bool shaped = static_cast<std::int64_t>(cells.size()) == rows;
  for (const auto& row : cells) shaped = shaped && static_cast<std::int64_t>(row.size()) == columns;
  if (!shaped) {
    throw DriveClientError(caller + ": inserted table shape did not match the requested " + std::to_string(rows) +
                           "x" + std::to_string(columns) + " grid");
  }
  // Last cell first: filling a cell moves only the cells after it.
  json fill = json::array();
  for (std::size_t r = table.rows.size(); r-- > 0;) {
    for (std::size_t c = table.rows[r].size(); c-- > 0;) {
      const std::vector<InlineRun>& cell = table.rows[r][c];
      const std::int64_t at = cells[r][c];
      const std::string alignment = c < table.alignments.size() ? table.alignments[c] : "START";
      if (alignment != "START") {
        fill.push_back({{"updateParagraphStyle",
                         {{"range", range(at, at + 1)},
                          {"paragraphStyle", {{"alignment", alignment}}},
                          {"fields", "alignment"}}}});
      }
      if (cell.empty()) continue;
      append(fill, cell_fill_requests(cell, at));
    }
  }
  if (!fill.empty()) batch_update(file_id, fill, caller + " table fill(" + file_id + ") failed: ");
}

std::vector<std::string> DriveClient::doc_spanned_elements(const std::string& file_id, const std::string& find_text,
                                                          const std::string& operation) {
  return doc_matches(file_id, find_text, operation).spanned;
}

DocMatches DriveClient::doc_matches(const std::string& file_id, const std::string& find_text,
                                    const std::string& operation) {
  if (file_id.empty() || find_text.empty()) return {};
  const json doc = fetch_document(file_id, operation + " get(" + file_id + ") failed: ");
  const DocPlainText plain = docs_plain_text_with_index_map(doc);
  const auto matches = find_text_matches(plain.text, utf8_to_utf16(find_text));
  return DocMatches{
      .count = matches.size(), .spanned = spanned_elements(doc, plain, matches), .revision_id = revision_of(doc)};
}

DocEdit DriveClient::edit_doc_content(const std::string& file_id, const std::string& find_text,
                                      const std::string& replace_markdown, bool replace_all,
                                      std::optional<std::size_t> expected_matches, const DocBase& base) {
  if (file_id.empty()) throw DriveClientError("edit_doc_content requires a non-empty file_id");
  if (find_text.empty()) throw DriveClientError("edit_doc_content requires a non-empty find_text");
  const json doc = fetch_document(file_id, "edit_doc_content get(" + file_id + ") failed: ");
  const DocPlainText plain = docs_plain_text_with_index_map(doc);
  // A count that moved says best what changed; any other change is caught
  // by the revision the card was read at.
  const auto matches = unique_matches(plain, find_text, replace_all, "edit_doc_content", expected_matches);
  const std::string revision = required_revision(doc, file_id, base, "edited");
  refuse_spanning(doc, plain, matches, find_text, "edit_doc_content", "the replacement would delete");

  // Each occurrence numbers its tables apart, so the same table Markdown
  // put in at several places leaves distinct placeholders; the rest of the
  // Doc stays, so its text must not hold one either.
  const std::string prefix = free_placeholder_prefix(replace_markdown, plain.text);
  // One paragraph in place of text inside a line goes in inline, so the
  // line stays one line; a match that takes a line break with it gets one.
  const auto inline_runs = find_text.find('\n') == std::string::npos ? single_paragraph_runs(replace_markdown)
                                                                       : std::nullopt;
  std::vector<TableBlock> tables;
  std::vector<json> converted;
  for (std::size_t m = 0; m < matches.size(); ++m) {
    const std::int64_t start = offset_to_docs_index(matches[m].first, plain.runs, false);
    if (inline_runs) {
      converted.push_back(inline_runs_to_docs_requests(*inline_runs, start));
      continue;
    }
    DocsContent content = markdown_to_docs_content(replace_markdown, start, prefix + "M" + std::to_string(m) + "_");
    converted.push_back(std::move(content.requests));
    tables.insert(tables.end(), std::make_move_iterator(content.tables.begin()),
                  std::make_move_iterator(content.tables.end()));
  }
  // Last occurrence first, so no change moves one still to be made.
  json requests = json::array();
  for (std::size_t m = matches.size(); m-- > 0;) {
    const std::int64_t start = offset_to_docs_index(matches[m].first, plain.runs, false);
    const std::int64_t end = offset_to_docs_index(matches[m].second, plain.runs, true);
    requests.push_back({{"deleteContentRange", {{"range", range(start, end)}}}});
    append(requests, std::move(converted[m]));
  }
  batch_update(file_id, requests, "edit_doc_content batchUpdate(" + file_id + ") failed: ", revision, "edited",
               base.title);
  insert_tables(file_id, tables, "edit_doc_content",
                "the " + std::to_string(matches.size()) + " matched occurrence(s) were replaced by the new text");
  drive::drive_logger()->info("edit_doc_content {}: {} occurrence(s), replace_all={}", file_id, matches.size(),
                              replace_all);
  return DocEdit{.file_id = file_id, .occurrences_replaced = static_cast<std::int64_t>(matches.size())};
}

DocFormat DriveClient::format_doc_content(const std::string& file_id, const std::string& find_text,
                                          const std::string& bold, const std::string& italic,
                                          const std::string& highlight_color, const std::string& text_color,
                                          bool replace_all, std::optional<std::size_t> expected_matches,
                                          const DocBase& base) {
  if (file_id.empty()) throw DriveClientError("format_doc_content requires a non-empty file_id");
  if (find_text.empty()) throw DriveClientError("format_doc_content requires a non-empty find_text");
  json style = json::object();
  std::string fields;
  const auto set = [&](const char* name, json value) {
    style[name] = std::move(value);
    fields += (fields.empty() ? "" : ",") + std::string(name);
  };
  try {
    if (!bold.empty()) set("bold", flag_value(bold));
    if (!italic.empty()) set("italic", flag_value(italic));
    if (!highlight_color.empty()) set("backgroundColor", docs_color(highlight_color));
    if (!text_color.empty()) set("foregroundColor", docs_color(text_color));
  } catch (const InvalidValueError& error) {
    throw DriveClientError(error.what());
  }
  if (fields.empty()) return DocFormat{.file_id = file_id, .occurrences_formatted = 0};

  const json doc = fetch_document(file_id, "format_doc_content get(" + file_id + ") failed: ");
  const DocPlainText plain = docs_plain_text_with_index_map(doc);
  // A count that moved says best what changed; any other change is caught
  // by the revision the card was read at.
  const auto matches = unique_matches(plain, find_text, replace_all, "format_doc_content", expected_matches);
  const std::string revision = required_revision(doc, file_id, base, "formatted");
  refuse_spanning(doc, plain, matches, find_text, "format_doc_content", "the formatting would change");
  // Formatting moves no index: document order will do.
  json requests = json::array();
  for (const auto& [first, last] : matches) {
    requests.push_back({{"updateTextStyle",
                         {{"range", range(offset_to_docs_index(first, plain.runs, false),
                                          offset_to_docs_index(last, plain.runs, true))},
                          {"textStyle", style},
                          {"fields", fields}}}});
  }
  batch_update(file_id, requests, "format_doc_content batchUpdate(" + file_id + ") failed: ", revision,
               "formatted", base.title);
  drive::drive_logger()->info("format_doc_content {}: {} occurrence(s) [{}]", file_id, matches.size(), fields);
  return DocFormat{.file_id = file_id, .occurrences_formatted = static_cast<std::int64_t>(matches.size())};
}

}  // namespace corvane::connectors
