// The nine Sheets tools of the Drive connector. Creating a spreadsheet and
// listing its tabs run at once and are audited; reading values waits for
// review; the six writes wait for approval and touch the spreadsheet only
// when allowed, then, in a spreadsheet created this session, record the
// write as the connector's own. A write's card shows at most 50 rows and
// says how many more there are and how many of them hold formulas. Argument
// shapes the assistant can fix (values, dimension) are refused before any
// approval is asked for; what only the service or the client can judge
// fails after it, with nothing written.
#include <algorithm>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/argument_json.hpp"
#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector_internal.hpp"
#include "corvane/connectors/google/drive/sheets_formulas.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;
using drive::first_chars;
using drive::owners_or_unknown;

namespace {

constexpr std::string_view GROUP = "drive_privacy";
// Rows a card shows of a range read or written.
constexpr std::size_t SHEET_ROW_LIMIT = 50;
constexpr std::size_t RAW_PREVIEW_CHARS = 200;

// The title of the tab a filled range names (its sheet part, quotes
// undone), and its cells; an empty title names the first tab.
std::pair<std::string, std::string> tab_and_cells(const std::string& filled) {
  const std::size_t bang = filled.rfind('!');
  if (bang == std::string::npos) return {{}, filled};
  std::string title = filled.substr(0, bang);
  if (title.size() >= 2 && title.front() == '\'' && title.back() == '\'') {
    const std::string quoted = title.substr(1, title.size() - 2);
    title.clear();
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      title += quoted[i];
      if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
    }
  }
  return {title, filled.substr(bang + 1)};
}

std::string cell_text(const json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  return cell.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> row_cells(const json& row) {
  std::vector<std::string> cells;
  if (row.is_array()) {
    for (const json& cell : row) cells.push_back(cell_text(cell));
  } else {
    cells.push_back(cell_text(row));
  }
  return cells;
}

// Whether a cell written with the input option USER_ENTERED becomes a
// formula.
bool is_formula(const json& cell) { return cell.is_string() && cell.get_ref<const std::string&>().starts_with('='); }

// The line under rows cut at SHEET_ROW_LIMIT. A write names how many of the
// unseen rows hold formulas: they run in the person's spreadsheet unread.
std::string more_rows_line(const json& rows, bool count_formulas) {
  const std::size_t more = rows.size() - SHEET_ROW_LIMIT;
  if (!count_formulas) return "\u2026 and " + std::to_string(more) + " more row(s)";
  std::size_t with_formulas = 0;
  for (std::size_t i = SHEET_ROW_LIMIT; i < rows.size(); ++i) {
    const json& row = rows[i];
    const bool any = row.is_array() ? std::any_of(row.begin(), row.end(), is_formula) : is_formula(row);
    with_formulas += any ? 1 : 0;
  }
  return "\u2026 and " + std::to_string(more) + " more rows, " + std::to_string(with_formulas) + " with formulas";
}

// The rows as text, one line each, up to `limit` rows and a line saying how
// many more there are.
std::string rows_text(const json& rows, std::size_t limit, bool count_formulas = false) {
  std::string out;
  std::size_t shown = 0;
  for (const json& row : rows) {
    if (shown == limit) break;
    if (shown++ > 0) out += '\n';
    out += drive::join(row_cells(row), ", ");
  }
  if (rows.size() > limit) out += "\n" + more_rows_line(rows, count_formulas);
  return out;
}

// Reads and writes cap the card's text and table at the same row; a write
// (`count_formulas`) also counts the formulas below the cut.
std::string format_sheet_rows(const json& rows, bool count_formulas = false) {
  return rows_text(rows, SHEET_ROW_LIMIT, count_formulas);
}

json sheet_values_table(const json& rows, bool count_formulas = false) {
  json shown = json::array();
  for (const json& row : rows) {
    if (shown.size() == SHEET_ROW_LIMIT) break;
    shown.push_back(row_cells(row));
  }
  json table{{"rows", std::move(shown)}};
  if (rows.size() > SHEET_ROW_LIMIT) table["footer"] = more_rows_line(rows, count_formulas);
  return table;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A JSON list of texts; anything else counts as no list at all.
std::vector<std::string> parse_json_str_list(const std::string& text) {
  if (trim_unicode_space(text).empty()) return {};
  const json parsed = parse_argument_json("drive_sheets_create: sheet_titles", text);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const json& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

sheets::SheetFormat format_of(const ToolCall& call) {
  return sheets::SheetFormat{.bold = call.str("bold"),
                             .italic = call.str("italic"),
                             .background_color = call.str("background_color"),
                             .text_color = call.str("text_color"),
                             .number_format = call.str("number_format"),
                             .horizontal_alignment = call.str("horizontal_alignment"),
                             .vertical_alignment = call.str("vertical_alignment"),
                             .wrap_strategy = call.str("wrap_strategy"),
                             .freeze_rows = call.integer("freeze_rows"),
                             .freeze_cols = call.integer("freeze_cols"),
                             .column_width = call.integer("column_width"),
                             .merge_type = call.str("merge_type")};
}

// What the card says a format will change, values as the assistant gave them.
std::string format_detail(const sheets::SheetFormat& format) {
  std::vector<std::string> items;
  const auto text = [&items](const char* label, const std::string& value) {
    if (!value.empty()) items.push_back(std::string(label) + "=" + value);
  };
  text("bold", format.bold);
  text("italic", format.italic);
  text("background", format.background_color);
  text("text_color", format.text_color);
  text("number_format", format.number_format);
  text("align", format.horizontal_alignment);
  text("valign", format.vertical_alignment);
  text("wrap", format.wrap_strategy);
  if (format.freeze_rows >= 0) items.push_back("freeze_rows=" + std::to_string(format.freeze_rows));
  if (format.freeze_cols >= 0) items.push_back("freeze_cols=" + std::to_string(format.freeze_cols));
  if (format.column_width >= 0) items.push_back("column_width=" + std::to_string(format.column_width) + "px");
  if (format.merge_type != "KEEP") items.push_back("merge=" + format.merge_type);
  return items.empty() ? std::string("(no changes)") : drive::join(items, ", ");
}

}  // namespace

DriveConnector::SheetState DriveConnector::sheet_state(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                                      const std::string& cells_a1) {
  SheetState state;
  const auto tabs = fetch_drive([&] { return client_->list_sheets(spreadsheet_id); });
  const auto tab = std::find_if(tabs.begin(), tabs.end(), [&](const SheetTab& t) { return t.sheet_id == sheet_id; });
  // A tab that is not there is left for the write itself to refuse.
  if (tab == tabs.end()) return state;
  state.title = tab->title;
  state.rows = tab->row_count;
  state.columns = tab->column_count;
  if (!cells_a1.empty()) {
    state.cells = fetch_drive([&] {
      return client_->get_sheet_values(spreadsheet_id, sheets::sheet_prefix(tab->title) + cells_a1, "FORMULA");
    });
  }
  return state;
}

json DriveConnector::SheetState::to_version() const {
  return {{"title", title}, {"rows", rows ? json(*rows) : json()}, {"columns", columns ? json(*columns) : json()},
          {"cells", cells}};
}

DriveConnector::SheetState DriveConnector::SheetState::from_version(const json& version) {
  SheetState state;
  state.title = version.value("title", "");
  if (version.contains("rows") && version["rows"].is_number_integer()) state.rows = version["rows"].get<std::int64_t>();
  if (version.contains("columns") && version["columns"].is_number_integer()) {
    state.columns = version["columns"].get<std::int64_t>();
  }
  state.cells = version.value("cells", json());
  return state;
}

void DriveConnector::refuse_changed_sheet(const SheetState& shown, const std::string& spreadsheet_id,
                                          std::int64_t sheet_id, const std::string& cells_a1,
                                          const std::string& target, std::string_view not_done) {
  const SheetState now = sheet_state(spreadsheet_id, sheet_id, cells_a1);
  const auto size = [](const SheetState& state) {
    return std::to_string(state.rows.value_or(0)) + " rows and " + std::to_string(state.columns.value_or(0)) +
           " columns";
  };
  std::string change;
  if (now.title != shown.title) {
    change = "the tab's title changed (\"" + shown.title + "\" then, \"" + now.title + "\" now)";
  } else if (now.cells != shown.cells) {
    change = "the cells changed";
  } else if (now.rows != shown.rows || now.columns != shown.columns) {
    change = "the tab's size changed (" + size(shown) + " then, " + size(now) + " now)";
  } else {
    return;
  }
  throw changed_after_card(target, not_done, change, "tab");
}

json DriveConnector::tab_ids(const std::string& spreadsheet_id) {
  json out = json::array();
  for (const SheetTab& tab : fetch_drive([&] { return client_->list_sheets(spreadsheet_id); })) {
    out.push_back({tab.sheet_id ? json(*tab.sheet_id) : json(), tab.title});
  }
  return out;
}

std::string DriveConnector::tab_target(const SheetState& shown, std::int64_t sheet_id, const std::string& file_name) {
  return shown_target("Tab", shown.title, std::to_string(sheet_id)) + " of \"" + file_name + "\"";
}

policy::GateRequest DriveConnector::sheet_write_request(const ToolCall& call, const DriveFile& file,
                                                        std::string tool_name, std::string summary, Readers readers) {
  policy::GateRequest request = gated_request(call);
  request.gate = "popup";
  request.tool_name = std::move(tool_name);
  request.summary = std::move(summary);
  request.sender = owners_or_unknown(file);
  request.preview = {{"Spreadsheet", file.name}, {"Owner", owners_or_unknown(file)}};
  name_readers(request, file, readers);
  return request;
}

template <class Write>
ordered_json DriveConnector::finish_sheet_write(policy::GateRequest request, const std::string& spreadsheet_id,
                                                Write write) {
  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  ordered_json result = fetch_drive([&] { return write(decided.card_version); });
  // A spreadsheet created here holds only what approved writes put in it;
  // in anyone else's, a write's card showed a part at most, never what a
  // later read releases.
  if (session_created_ids().contains(spreadsheet_id)) note_own_write(spreadsheet_id);
  return result;
}

ordered_json DriveConnector::sheets_create(const ToolCall& call) {
  const auto started = start_time();
  const std::string name = call.str("name");
  const std::vector<std::string> titles = parse_json_str_list(call.str("sheet_titles"));
  const CreatedSpreadsheet created =
      fetch_drive([&] { return client_->create_spreadsheet(name, titles, call.str("parent_folder_id")); });
  note_created(created.id);
  auto_audit(call.tool, "Create Spreadsheet", "Create spreadsheet: " + name, "id=" + created.id, started);
  return created.to_json();
}

ordered_json DriveConnector::sheets_get_metadata(const ToolCall& call) {
  const auto started = start_time();
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const auto tabs = fetch_drive([&] { return client_->list_sheets(spreadsheet_id); });
  auto_audit(call.tool, "Get Spreadsheet Metadata", "List tabs: " + spreadsheet_id,
             std::to_string(tabs.size()) + " tab(s)", started);
  return record_list(tabs);
}

ordered_json DriveConnector::sheets_get_values(const ToolCall& call) {
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const std::string range = call.str("range_a1");
  const std::string render = call.str("value_render_option");
  const bool with_formatting = call.boolean("include_formatting");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(spreadsheet_id); });
  const json values = fetch_drive([&] { return client_->get_sheet_values(spreadsheet_id, range, render); });
  const ordered_json formatting =
      with_formatting ? fetch_drive([&] { return client_->get_sheet_formatting(spreadsheet_id, range); })
                      : ordered_json();
  const json filtered = apply_list(GROUP, "file_content", values);

  const std::string render_label = render == "FORMATTED_VALUE" ? "" : " (" + lower_ascii(render) + ")";
  policy::GateRequest request = gated_request(call);
  request.tool_name = "Read Sheet Values";
  request.summary = "Read " + range + " from \"" + file.name + "\"" + render_label +
                    (with_formatting ? " + formatting" : "");
  request.sender = owners_or_unknown(file);
  request.gate = "review";
  request.preview = {{"Spreadsheet", file.name}, {"Owner", owners_or_unknown(file)}, {"Range", range}};
  if (!filtered.empty()) {
    request.preview_tables = json::array({sheet_values_table(filtered)});
    request.table_only = true;
  }
  request.details_text = format_sheet_rows(filtered);
  // Every released row is scanned, not only the rows the card shows: a
  // matching rule must not release personal data further down unasked.
  request.pii_scan_text = rows_text(filtered, filtered.size());
  request.raw_data = json{{"file", json(file.to_json())}, {"values", values}, {"formatting", json(formatting)}};
  request.filtered_data =
      with_formatting ? ordered_json{{"values", filtered}, {"formatting", formatting}} : ordered_json(filtered);
  request.visibility = PreviewFields{{"Cell values", category_policy(GROUP, "file_content")}};
  request.pii_already_reviewed = pii_already_reviewed(spreadsheet_id, file.modified_time);
  request.args = json{{"spreadsheet_id", spreadsheet_id},
                      {"range_a1", range},
                      {"value_render_option", render},
                      {"include_formatting", with_formatting}};
  return gate(std::move(request));
}

ordered_json DriveConnector::sheets_write_range(const ToolCall& call) {
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const std::string range = call.str("range_a1");
  const std::string values_text = call.str("values");
  // Only JSON nested past the bound is refused before the fetch; the
  // shape is checked after it.
  const json values = parse_argument_json("drive_sheets_write_range: 'values'", values_text);
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(spreadsheet_id); });
  const bool rows_of_arrays =
      values.is_array() && std::all_of(values.begin(), values.end(), [](const json& row) { return row.is_array(); });
  if (values.is_discarded() || !rows_of_arrays) {
    throw InvalidValueError("drive_sheets_write_range: 'values' must be a JSON 2D array, e.g. [[\"a\",\"b\"]]");
  }
  // The cells the write replaces, as stored (formulas as written): all the
  // values fill from the range's first cell, shown beside the new values,
  // and read again just before the write, since Sheets offers no version
  // to write against.
  const std::string filled = sheets::filled_range(range, values);
  const json replaced = fetch_drive([&] { return client_->get_sheet_values(spreadsheet_id, filled, "FORMULA"); });
  policy::GateRequest request =
      sheet_write_request(call, file, "Write Sheet Range", "Write " + range + " in \"" + file.name + "\"",
                          Readers::Written);
  request.preview.push_back({"Range", range});
  if (filled != range) request.preview.push_back({"Cells written", filled});
  // Formulas read as Sheets will run them: what they fetch and carry out.
  for (auto& effect : sheets::formula_effects(values, filled)) request.outward.push_back(std::move(effect));
  // Formulas already there run again with what the write puts in.
  if (!values.empty()) {
    for (auto& effect : existing_formula_fetches(spreadsheet_id, filled)) request.outward.push_back(std::move(effect));
  }
  if (!values.empty() || !replaced.empty()) {
    json tables = json::array();
    if (!values.empty()) tables.push_back(sheet_values_table(values, true));
    if (!replaced.empty()) {
      json table = sheet_values_table(replaced, true);
      table["caption"] = "Replaces";
      tables.push_back(std::move(table));
    }
    request.preview_tables = std::move(tables);
    request.table_only = true;
  }
  request.details_text = format_sheet_rows(values, true);
  if (!replaced.empty()) request.details_text += "\n\nReplaces:\n" + format_sheet_rows(replaced, true);
  request.raw_data = json{{"file", json(file.to_json())}, {"values_preview", first_chars(values_text, RAW_PREVIEW_CHARS)}};
  request.args = json{{"spreadsheet_id", spreadsheet_id}, {"range_a1", range}};
  // The range names its tab by title, or none (the first). The card keeps
  // that tab's id, and the write goes to the tab of that id under the
  // title it has then: tabs renamed or swapped while the card waited never
  // take the values to another tab. A range that fills no cell, or whose
  // tab is not found by title, keeps every tab's id and title instead, and
  // any change to them stops the write.
  const auto [tab_title, cells] = tab_and_cells(filled);
  const bool fills = std::any_of(values.begin(), values.end(), [](const json& row) { return !row.empty(); });
  std::optional<std::int64_t> named_tab;
  if (fills) {
    const auto tabs = fetch_drive([&] { return client_->list_sheets(spreadsheet_id); });
    const auto tab = tab_title.empty() ? tabs.begin()
                                       : std::find_if(tabs.begin(), tabs.end(),
                                                      [&](const SheetTab& t) { return t.title == tab_title; });
    if (tab != tabs.end()) named_tab = tab->sheet_id;
  }
  request.card_version = {{"cells", replaced}};
  if (named_tab) {
    request.card_version["sheet_id"] = *named_tab;
  } else {
    request.card_version["tabs"] = tab_ids(spreadsheet_id);
  }
  return finish_sheet_write(std::move(request), spreadsheet_id, [&, cells = cells](const json& card) {
    const std::string target = "Range " + filled + " of \"" + file.name + "\"";
    std::string written = range;
    std::string read = filled;
    if (card.contains("sheet_id")) {
      const std::int64_t sheet_id = card["sheet_id"].get<std::int64_t>();
      const auto tabs = client_->list_sheets(spreadsheet_id);
      const auto tab =
          std::find_if(tabs.begin(), tabs.end(), [&](const SheetTab& t) { return t.sheet_id == sheet_id; });
      if (tab == tabs.end()) throw changed_after_card(target, "written", "its tab was deleted", "range");
      read = written = sheets::sheet_prefix(tab->title) + cells;
    } else if (tab_ids(spreadsheet_id) != card.value("tabs", json())) {
      throw changed_after_card(target, "written", "the spreadsheet's tabs changed", "range");
    }
    if (client_->get_sheet_values(spreadsheet_id, read, "FORMULA") != card.value("cells", json())) {
      throw changed_after_card(target, "written", "its cells changed", "range");
    }
    return client_->write_sheet_values(spreadsheet_id, written, values);
  });
}

ordered_json DriveConnector::sheets_add_sheet(const ToolCall& call) {
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const std::string title = call.str("title");
  const std::int64_t rows = call.integer("rows");
  const std::int64_t cols = call.integer("cols");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(spreadsheet_id); });
  policy::GateRequest request =
      sheet_write_request(call, file, "Add Sheet Tab", "Add tab \"" + title + "\" to \"" + file.name + "\"", Readers::Shown);
  request.preview.push_back({"New tab", title});
  request.preview.push_back({"Size", std::to_string(rows) + " rows x " + std::to_string(cols) + " cols"});
  request.details_text = "A new tab will be added with the settings shown above.";
  request.raw_data = json{{"file", json(file.to_json())}, {"title", title}};
  request.args = json{{"spreadsheet_id", spreadsheet_id}, {"title", title}, {"rows", rows}, {"cols", cols}};
  return finish_sheet_write(std::move(request), spreadsheet_id,
                            [&](const json&) { return client_->add_sheet(spreadsheet_id, title, rows, cols); });
}

ordered_json DriveConnector::sheets_rename_sheet(const ToolCall& call) {
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const std::int64_t sheet_id = call.integer("sheet_id");
  const std::string new_title = call.str("new_title");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(spreadsheet_id); });
  const SheetState shown = sheet_state(spreadsheet_id, sheet_id, {});
  const std::string current = shown.title.empty() ? std::to_string(sheet_id) : shown.title;
  policy::GateRequest request =
      sheet_write_request(call, file, "Rename Sheet Tab",
                          "Rename tab " + std::to_string(sheet_id) + " in \"" + file.name + "\" to \"" + new_title + "\"",
                          Readers::Shown);
  request.preview.push_back({"Tab title", current + " \u2192 " + new_title});
  request.details_text = "The tab above will be renamed; its contents are unchanged.";
  request.raw_data = json{{"file", json(file.to_json())}, {"sheet_id", sheet_id}, {"new_title", new_title}};
  request.args = json{{"spreadsheet_id", spreadsheet_id}, {"sheet_id", sheet_id}, {"new_title", new_title}};
  request.card_version = shown.to_version();
  return finish_sheet_write(std::move(request), spreadsheet_id, [&](const json& card) {
    const SheetState then = SheetState::from_version(card);
    refuse_changed_sheet(then, spreadsheet_id, sheet_id, {}, tab_target(then, sheet_id, file.name), "renamed");
    return client_->rename_sheet(spreadsheet_id, sheet_id, new_title);
  });
}

ordered_json DriveConnector::sheets_format_range(const ToolCall& call) {
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const std::int64_t sheet_id = call.integer("sheet_id");
  const std::string range = call.str("range_a1");
  // A range the format cannot take is refused before anything is fetched.
  fetch_drive([&] { return sheets::parse_a1_range(range, sheet_id); });
  const sheets::SheetFormat format = format_of(call);
  const std::string detail = format_detail(format);
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(spreadsheet_id); });
  // The card shows the cells the format lands on; a row or column put in
  // or taken out above them while it waits moves other cells under it.
  const SheetState shown = sheet_state(spreadsheet_id, sheet_id, range);
  policy::GateRequest request = sheet_write_request(call, file, "Format Sheet Range",
                                                    "Format " + range + " in \"" + file.name + "\": " + detail, Readers::Shown);
  request.preview.push_back({"Range", range});
  if (!shown.title.empty()) request.preview.push_back({"Tab", shown.title});
  request.preview.push_back({"Format", detail});
  if (shown.cells.is_array() && !shown.cells.empty()) {
    json table = sheet_values_table(shown.cells, true);
    table["caption"] = "Cells";
    request.preview_tables = json::array({std::move(table)});
  }
  request.details_text = "The formatting above will be applied to the range; other formatting is unchanged.";
  request.raw_data = json{{"file", json(file.to_json())}, {"range_a1", range}, {"format", detail}};
  request.args = json{{"spreadsheet_id", spreadsheet_id}, {"sheet_id", sheet_id}, {"range_a1", range}};
  request.card_version = shown.to_version();
  return finish_sheet_write(std::move(request), spreadsheet_id, [&](const json& card) {
    const SheetState then = SheetState::from_version(card);
    refuse_changed_sheet(then, spreadsheet_id, sheet_id, range,
                         "Range " + range + " of " + tab_target(then, sheet_id, file.name), "formatted");
    return client_->format_sheet_range(spreadsheet_id, sheet_id, range, format);
  });
}

ordered_json DriveConnector::sheets_change_dimensions(const ToolCall& call, bool insert) {
  const std::string spreadsheet_id = call.str("spreadsheet_id");
  const std::int64_t sheet_id = call.integer("sheet_id");
  const std::int64_t start_index = call.integer("start_index");
  const std::int64_t count = call.integer("count");
  const std::string dimension = upper_ascii(trim_unicode_space(call.str("dimension")));
  if (dimension != "ROWS" && dimension != "COLUMNS") {
    throw InvalidValueError(call.tool + ": dimension must be 'ROWS' or 'COLUMNS', got '" + dimension + "'");
  }
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(spreadsheet_id); });
  // A delete shows the cells it removes; both stop when the tab changed
  // size while the card waited, since an index then names other cells.
  std::string removed_a1;
  if (!insert && count > 0 && start_index >= 0) {
    const std::int64_t last = start_index + count - 1;
    removed_a1 = dimension == "ROWS" ? std::to_string(start_index + 1) + ":" + std::to_string(last + 1)
                                     : sheets::column_letters(start_index) + ":" + sheets::column_letters(last);
  }
  const SheetState shown = sheet_state(spreadsheet_id, sheet_id, removed_a1);
  const std::string tab = shown.title.empty() ? std::to_string(sheet_id) : shown.title;
  const std::string verb = insert ? "Insert" : "Delete";
  const std::string amount = std::to_string(count) + " " + dimension;
  policy::GateRequest request =
      sheet_write_request(call, file, insert ? "Insert Sheet Rows/Columns" : "Delete Sheet Rows/Columns",
                          verb + " " + amount + " in \"" + file.name + "\"", Readers::Shown);
  request.preview.push_back({"Tab", tab});
  request.preview.push_back({"Action", verb + " " + amount + (insert ? " before index " : " starting at index ") +
                                           std::to_string(start_index)});
  request.details_text =
      insert ? "Existing rows/columns from the insertion point shift accordingly; other cells are unchanged."
             : "Rows/columns and any values, formulas, or formatting they contain will be removed \u2014 not "
               "recoverable through Corvane. Remaining rows/columns shift to close the gap.";
  if (shown.cells.is_array() && !shown.cells.empty()) {
    json table = sheet_values_table(shown.cells, true);
    table["caption"] = "Deleted";
    request.preview_tables = json::array({std::move(table)});
    request.details_text += "\n\nDeleted:\n" + format_sheet_rows(shown.cells, true);
  }
  request.raw_data = json{
      {"file", json(file.to_json())}, {"dimension", dimension}, {"start_index", start_index}, {"count", count}};
  request.args = json{{"spreadsheet_id", spreadsheet_id},
                      {"sheet_id", sheet_id},
                      {"dimension", dimension},
                      {"start_index", start_index},
                      {"count", count}};
  const bool inherit = call.boolean("inherit_from_before");
  request.card_version = shown.to_version();
  return finish_sheet_write(std::move(request), spreadsheet_id, [&](const json& card) {
    const SheetState then = SheetState::from_version(card);
    refuse_changed_sheet(then, spreadsheet_id, sheet_id, removed_a1, tab_target(then, sheet_id, file.name),
                         "changed");
    return insert ? client_->insert_dimensions(spreadsheet_id, sheet_id, dimension, start_index, count, inherit)
                  : client_->delete_dimensions(spreadsheet_id, sheet_id, dimension, start_index, count);
  });
}

}  // namespace corvane::connectors
