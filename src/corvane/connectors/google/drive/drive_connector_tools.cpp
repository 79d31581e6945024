// The Drive tool table: names, parameters, defaults, descriptions and the
// read-only flag, in the order the tools are offered.
#include <utility>

#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {

namespace {

// Registers the Drive connector's tools by pairing each tool's declaration with a lambda that
// calls a handler method on the same connector object. Text that is long or used by more than one
// tool is kept in constants, and two small helpers build parameters that the tool entries reuse.
// When a tool is called, its lambda passes the ToolCall unchanged to the handler, so parameter
// names and defaults declared here form the contract that handler reads. Descriptions also refer
// to other tools by name and state approval rules in prose, so renaming a tool or changing its
// behaviour means updating those strings too.
constexpr const char* QUERY_DESCRIPTION =
    "Drive API 'q' search query syntax, not a plain-text search string, e.g. \"name contains 'Foo'\" or "
    "\"fullText contains 'Foo'\". See https://developers.google.com/workspace/drive/api/guides/search-files for "
    "the full syntax.";
// The round trip promised here ties three texts together: this one, WRITE_DOC_DESCRIPTION and
// EDIT_DOC_DESCRIPTION. If the Markdown produced by reading gains or loses a construct, all three
// need the same change, or a caller may send back syntax that the writing tools do not describe.
// Exact colors travel beside the Markdown in separate lists, because ==highlight== can only say
// that text is highlighted, not in which hex color.
constexpr const char* GET_CONTENT_DESCRIPTION =
    "Fetch the content of a Drive file by id. A Google Doc comes back as Markdown (headings, **bold**, *italic*, "
    "~~strikethrough~~, `code`, [link](url), ==highlight==, a '---' horizontal-rule divider, "
    "bullet/numbered lists including nesting (indented to the parent item's text), and GFM pipe tables (real grid, with "
    "column alignment) \u2014 the same syntax drive_write_doc_content accepts, so the result round-trips straight "
    "back into it or drive_docs_edit_content. ==highlight== always renders the tool's own default color; when a "
    "run's exact highlight or text color differs from that, the result also includes 'highlights'/'text_colors' "
    "\u2014 each a list of <text, hex> \u2014 since Markdown alone can't carry an exact color (text color has no "
    "Markdown syntax at all). Sheets/Slides and other files are unaffected. Requires user approval.";
// The rule that exactly one source is given appears only in this text, since the tool entry
// declares both sources as optional. The same holds for 'name', which becomes necessary only with
// content_base64: raw bytes carry no file name, while a local path does.
constexpr const char* UPLOAD_DESCRIPTION =
    "Upload any file (e.g. a PDF or image) to Drive as a new file \u2014 use this instead of "
    "drive_write_file_content for any binary file, since that tool only writes UTF-8 text. Provide exactly one of "
    "local_path (read directly from disk by path \u2014 prefer this when the file is on the same machine as "
    "Corvane) or content_base64 (base64-encoded file bytes, decoded by Corvane itself \u2014 use this when you only "
    "have the file's bytes and not a local path; 'name' is then required). Requires user approval.";
// Adjacent literals are joined with nothing between them, so each piece must keep its trailing
// space or two words run together. The escape '\\*' in the source reaches the caller as '\*'. The
// list rule has a visible effect: a list that begins '3. item' is written as plain text with its
// number, while one that begins '1. item' becomes a real numbered list.
constexpr const char* WRITE_DOC_DESCRIPTION =
    "Write Markdown (CommonMark, read exactly as the approval card shows it) to a Google Doc with rich formatting: "
    "headings (# through ######), **bold**, *italic*, ***bold-italic***, ~~strikethrough~~, `code` and fenced code "
    "blocks, ==highlight== (these nest freely with each other, e.g. ==**bold and highlighted**==), [link](url) "
    "(an http, https or mailto target; a backslash escapes any punctuation, e.g. '\\*'), bullet/numbered lists "
    "(indent a sub-list to its parent item's text; a numbered list starting at another number than 1 is written "
    "as text with its numbers), GFM pipe tables (a '| --- |' separator row under the header; "
    "':---'/'---:'/':---:' for left/right/center column alignment; a blank line ends the table), and "
    "'---'/'***'/'___' on their own line as a horizontal-rule divider. Images and HTML are written as text. Clears the existing document content "
    "before writing \u2014 use drive_docs_edit_content or drive_docs_format_content instead for a change that "
    "shouldn't touch the rest of the document. Use this instead of drive_write_file_content when the target is a "
    "Google Doc and you want formatted output. Requires user approval.";
// Matching is against the words without markers, while drive_get_file_content returns Markdown.
// For example, text read back as '**Total** due' has to be passed as 'Total due' to be found. Text
// that occurs twice needs more surrounding context, unless replace_all is true.
constexpr const char* EDIT_DOC_DESCRIPTION =
    "Replace one occurrence of existing text in a Google Doc with new Markdown, without touching the rest of the "
    "document. find_text must match exactly one location in the document's plain, unformatted text \u2014 the "
    "words as typed, with no Markdown syntax in them at all (this is *not* the same as drive_get_file_content's "
    "output for a Doc, which now renders formatting as Markdown; strip any '**'/'#'/etc. markers back out of "
    "find_text first) \u2014 include enough surrounding context to make it unique, the same way a unique-match "
    "text editor requires; set replace_all=true to replace every occurrence instead. replace_markdown supports the "
    "same Markdown syntax as drive_write_doc_content, including GFM pipe tables. Requires user approval.";
constexpr const char* FORMAT_DOC_DESCRIPTION =
    "Apply formatting (bold, italic, highlight, text color) to existing text in a Google Doc, located the same way "
    "as drive_docs_edit_content, without changing the text itself. Every formatting parameter is opt-in \u2014 its "
    "default means 'leave that aspect unchanged', so a call that only sets highlight_color never touches "
    "bold/italic already on the matched text. Requires user approval.";
// The result takes a different form for each kind of install: a saved path on a local one, and
// either the bytes or a one-time link on an organization-managed one. A caller therefore cannot
// assume that a path comes back, and this text is where it learns that.
constexpr const char* DOWNLOAD_DESCRIPTION =
    "Download a Drive file. Google Workspace documents are exported as text/CSV. On a local install: saved to "
    "destination_dir, and the saved file path is returned -- destination_dir is required, there is no default, so "
    "choose deliberately: pass ~/Downloads (or another path the user asked for) when this file is a deliverable "
    "the user should find afterward, or your own working/scratch directory when you're only downloading it to "
    "read or process it yourself. On an organization-managed install: destination_dir is ignored (there is no "
    "local filesystem you and the human share) -- a small file's bytes come back directly in this tool's result "
    "so you can read or hand it to the human yourself; a larger file comes back as a one-time link the human "
    "opens in their own signed-in browser tab instead. Requires user approval.";
constexpr const char* DESTINATION_DESCRIPTION =
    "Where to save the file -- required, no default. Use ~/Downloads (or a path the user specified) if the user "
    "should find this file afterward; use your own working/scratch directory if it's only for you to read or "
    "process.";

constexpr const char* FIND_TEXT_DESCRIPTION = "Exact plain-text substring to locate";
// Formatting flags are passed as text because they need three states: 'true', 'false' and left
// out. A plain bool has no value left for "leave unchanged", so omitting it would look the same as
// asking to turn bold off.
constexpr const char* BOOL_TEXT_DESCRIPTION = "'true' or 'false'; omit to leave unchanged";
// Shared by the tab-level tools. It points to drive_sheets_get_metadata because the id is a number
// the caller has to look up, not the tab's title or its position.
constexpr const char* SHEET_ID_DESCRIPTION = "Numeric tab id, from drive_sheets_get_metadata";
// This form carries the tab name as a prefix, since the tools that use it take no sheet_id. The
// formatting tool's range_a1 has the same parameter name but its own description, because there
// the prefix is not allowed.
constexpr const char* RANGE_DESCRIPTION = "A1 notation range, e.g. 'Sheet1!A1:C10'";
constexpr const char* DIMENSION_DESCRIPTION = "'ROWS' or 'COLUMNS'";

// Builds an integer parameter by taking what str_param returns and replacing only the annotation
// with "int"; every other field stays as str_param set it. It accepts no default value, so it
// suits values the caller must choose, such as sheet_id. Use opt_int_param where a fallback
// exists. The description may be left out and is then empty.
ToolParam int_param(std::string name, std::string description = {}) {
  ToolParam param = str_param(std::move(name), std::move(description));
  param.annotation = "int";
  return param;
}

// Parameters for drive_sheets_format_range. Apart from the three that locate the cells, each one
// has a default meaning "leave unchanged": an empty string, -1 or KEEP. A call with only
// bold='true' therefore asks for one change and leaves the other aspects alone. A new parameter
// needs a default that cannot be mistaken for a real setting, or calls that omit it would start
// changing cells.
std::vector<ToolParam> sheet_format_params() {
  return {
      str_param("spreadsheet_id"),
      int_param("sheet_id", SHEET_ID_DESCRIPTION),
      str_param("range_a1",
                "Plain A1 range scoped to sheet_id, e.g. 'A1:C10' (no sheet-name prefix, must be fully bounded)"),
      opt_str_param("bold", "", BOOL_TEXT_DESCRIPTION),
      opt_str_param("italic", "", BOOL_TEXT_DESCRIPTION),
      opt_str_param("background_color", "", "hex color e.g. '#ffcc00'; omit to leave unchanged"),
      opt_str_param("text_color", "", "hex color e.g. '#ffffff'; omit to leave unchanged"),
      opt_str_param("number_format", "",
                    "Sheets number-format pattern, e.g. '0.00%', '$#,##0.00', 'yyyy-mm-dd'; omit to leave "
                    "unchanged"),
      opt_str_param("horizontal_alignment", "", "'LEFT' / 'CENTER' / 'RIGHT'; omit to leave unchanged"),
      opt_str_param("vertical_alignment", "", "'TOP' / 'MIDDLE' / 'BOTTOM'; omit to leave unchanged"),
      opt_str_param("wrap_strategy", "",
                    "'OVERFLOW_CELL' (overflow into empty neighboring cells) / 'CLIP' (cut off at the cell "
                    "boundary) / 'WRAP' (line break to fit the cell); omit to leave unchanged"),
      opt_int_param("freeze_rows", -1,
                    "Number of rows to freeze at the top (0 unfreezes); omit (-1) to leave unchanged"),
      opt_int_param("freeze_cols", -1,
                    "Number of columns to freeze at the left (0 unfreezes); omit (-1) to leave unchanged"),
      opt_int_param("column_width", -1, "Pixel width for the range's columns; omit (-1) to leave unchanged"),
      opt_str_param("merge_type", "KEEP", "KEEP (default) / NONE (unmerge) / MERGE_ALL / MERGE_COLUMNS / MERGE_ROWS")};
}

}  // namespace

// Adds the tools one after another, so the order of the calls is the order of the table. Each
// lambda captures the raw this pointer, which means the connector must still exist at the same
// address whenever a handler runs; moving or destroying it earlier would leave the handlers with a
// dangling pointer. Tools that add something new are tagged CreatesOnly, the ones that change
// Google Doc text RequiredRevisionId, and the other changes to existing items ReadBeforeWrite.
void DriveConnector::declare_tools() {
  // An omitted max_results is declared as 20 here, against 50 for the folder and shared-drive
  // listings. The query is Drive search syntax, so a bare word such as Foo has to be wrapped, as
  // in name contains 'Foo'.
  add_tool(read_tool("drive_list_files",
                     "Search Google Drive and return matching file metadata (id, name, mime_type, owners, sharing "
                     "status). Auto-approved.",
                     {str_param("query", QUERY_DESCRIPTION), opt_int_param("max_results", 20)}),
           [this](const ToolCall& call) { return list_files(call); });
  add_tool(
      read_tool("drive_get_file_metadata",
                "Fetch metadata for a single Drive file by id (name, owners, times, sharing status). Auto-approved.",
                {str_param("file_id")}),
      [this](const ToolCall& call) { return get_file_metadata(call); });
  add_tool(read_tool("drive_list_folder", "List the direct children of a Drive folder by id. Auto-approved.",
                     {str_param("folder_id"), opt_int_param("max_results", 50)}),
           [this](const ToolCall& call) { return list_folder(call); });
  // Declared with write_tool although its text says it is auto-approved. Being a write and needing
  // approval are separate matters in this table, so one cannot be inferred from the other.
  add_tool(write_tool("drive_create_blank_file", "Create a new blank Drive file. Auto-approved.",
                     {str_param("name"), str_param("mime_type"), opt_str_param("parent_folder_id")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_blank_file(call); });
  // The reverse case of drive_create_blank_file: it is declared with read_tool, yet its text says
  // user approval is required, because it returns the file's contents and not just metadata.
  add_tool(read_tool("drive_get_file_content", GET_CONTENT_DESCRIPTION, {str_param("file_id")}),
           [this](const ToolCall& call) { return get_file_content(call); });
  add_tool(write_tool("drive_write_file_content", "Write content to an existing Drive file. Requires user approval.",
                     {str_param("file_id"), str_param("content")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return write_file_content(call); });
  // All four parameters are optional because which ones are needed depends on the source chosen.
  // Making either local_path or content_base64 mandatory would rule out calls that use the other.
  add_tool(write_tool("drive_upload_file", UPLOAD_DESCRIPTION,
                     {opt_str_param("local_path"), opt_str_param("content_base64"), opt_str_param("name"),
                      opt_str_param("parent_folder_id")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return upload_file(call); });
  add_tool(write_tool("drive_move_file", "Move a Drive file to a different folder. Requires user approval.",
                     {str_param("file_id"), str_param("destination_folder_id")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return move_file(call); });
  // Tagged CreatesOnly even though it targets an existing file, since a comment is added beside
  // the content and replaces none of it.
  add_tool(write_tool("drive_add_comment", "Add a comment to a Drive file. Requires user approval.",
                     {str_param("file_id"), str_param("comment")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return add_comment(call); });
  add_tool(read_tool("drive_list_shared_drives",
                     "List all Google Workspace Shared Drives the user can access (returns id and name for each). "
                     "Auto-approved.",
                     {opt_int_param("max_results", 50)}),
           [this](const ToolCall& call) { return list_shared_drives(call); });
  add_tool(
      write_tool("drive_write_doc_content", WRITE_DOC_DESCRIPTION, {str_param("file_id"), str_param("markdown")}, WriteGuard::RequiredRevisionId),
      [this](const ToolCall& call) { return write_doc_content(call); });
  // With replace_all left at false, find_text has to match a single place, so an ambiguous
  // fragment is not meant to change several passages at once.
  add_tool(write_tool(
               "drive_docs_edit_content", EDIT_DOC_DESCRIPTION,
               {str_param("file_id"), str_param("find_text", FIND_TEXT_DESCRIPTION),
                str_param("replace_markdown", "Markdown to insert in its place"), opt_bool_param("replace_all", false)}, WriteGuard::RequiredRevisionId),
           [this](const ToolCall& call) { return docs_edit_content(call); });
  // Takes the same find_text and replace_all pair as drive_docs_edit_content, so both tools locate
  // text by one rule. The empty defaults mean "unchanged": a call with only
  // highlight_color='#fff59d' leaves bold, italic and text color as they are.
  add_tool(
      write_tool("drive_docs_format_content", FORMAT_DOC_DESCRIPTION,
                {str_param("file_id"), str_param("find_text", FIND_TEXT_DESCRIPTION),
                 opt_str_param("bold", "", BOOL_TEXT_DESCRIPTION), opt_str_param("italic", "", BOOL_TEXT_DESCRIPTION),
                 opt_str_param("highlight_color", "", "hex color e.g. '#fff59d'; omit to leave unchanged"),
                 opt_str_param("text_color", "", "hex color e.g. '#000000'; omit to leave unchanged"),
                 opt_bool_param("replace_all", false)}, WriteGuard::RequiredRevisionId),
      [this](const ToolCall& call) { return docs_format_content(call); });
  // destination_dir is declared without a default even though organization-managed installs ignore
  // it. That makes the caller decide deliberately between a folder the user will look in and a
  // scratch directory. It uses read_tool because the Drive file itself is not changed.
  add_tool(read_tool("drive_download_file", DOWNLOAD_DESCRIPTION,
                     {str_param("file_id"), str_param("destination_dir", DESTINATION_DESCRIPTION)}),
           [this](const ToolCall& call) { return download_file(call); });

  // sheet_titles is a string holding a JSON array, not a list type, so '["Q1","Q2"]' asks for two
  // tabs. Left empty, it gives the single default tab.
  add_tool(
      write_tool("drive_sheets_create",
                "Create a new Google Sheets spreadsheet, optionally with named tabs. Auto-approved.",
                {str_param("name"),
                 opt_str_param("sheet_titles", "",
                               "JSON array of tab names, e.g. [\"Q1\",\"Q2\"]. Defaults to a single 'Sheet1' tab if "
                               "omitted."),
                 opt_str_param("parent_folder_id")}, WriteGuard::CreatesOnly),
      [this](const ToolCall& call) { return sheets_create(call); });
  add_tool(read_tool("drive_sheets_get_metadata",
                     "List the tabs in a spreadsheet (id, title, index, row/column count). Auto-approved.",
                     {str_param("spreadsheet_id")}),
           [this](const ToolCall& call) { return sheets_get_metadata(call); });
  // The render option decides what a cell yields. A cell showing $1.00 returns '$1.00' by default
  // and 1 with UNFORMATTED_VALUE, while FORMULA returns text such as '=A1+A2'. The formatting list
  // in the description refers to drive_sheets_format_range, so a cell aspect added to one tool
  // should be checked against the other.
  add_tool(
      read_tool("drive_sheets_get_values",
                "Read a range of cells from a spreadsheet: display values by default, or the underlying values, or "
                "formulas instead of computed results, and optionally cell formatting alongside them. Requires user "
                "approval.",
                {str_param("spreadsheet_id"), str_param("range_a1", RANGE_DESCRIPTION),
                 opt_str_param("value_render_option", "FORMATTED_VALUE",
                               "FORMATTED_VALUE (default): displayed strings, e.g. '$1.00'. UNFORMATTED_VALUE: the "
                               "underlying value with no formatting, e.g. 1. FORMULA: the formula text itself, e.g. "
                               "'=A1+A2', instead of its computed result -- use this to read formulas."),
                 opt_bool_param("include_formatting", false,
                                "Also fetch per-cell formatting for the range (bold/italic/text color/background "
                                "color/number format/horizontal/vertical alignment/text wrap -- the same aspects "
                                "drive_sheets_format_range can set).")}),
      [this](const ToolCall& call) { return sheets_get_values(call); });
  // values is a JSON string with rows on the outside and cells inside:
  // '[["Name","Total"],["Alice","=B2*2"]]' is two rows of two columns. Because a leading '=' makes
  // a cell a formula, text that merely starts with that character is not stored as plain text.
  add_tool(
      write_tool("drive_sheets_write_range",
                "Write values and/or formulas into a range of an existing spreadsheet. A cell string starting with "
                "'=' is evaluated as a formula, exactly as if typed into the Sheets UI \u2014 there is no separate "
                "tool for formulas. Writing an empty row/column clears those cells. Requires user approval.",
                {str_param("spreadsheet_id"), str_param("range_a1", RANGE_DESCRIPTION),
                 str_param("values", "JSON 2D array of rows, e.g. [[\"Name\",\"Total\"],[\"Alice\",\"=B2*2\"]]")}, WriteGuard::ReadBeforeWrite),
      [this](const ToolCall& call) { return sheets_write_range(call); });
  // The defaults give a grid of 1000 rows by 26 columns, which is A to Z. Existing tabs are not
  // altered, which fits the CreatesOnly tag.
  add_tool(write_tool("drive_sheets_add_sheet", "Add a new tab to an existing spreadsheet. Requires user approval.",
                     {str_param("spreadsheet_id"), str_param("title"), opt_int_param("rows", 1000),
                      opt_int_param("cols", 26)}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return sheets_add_sheet(call); });
  // The tab is chosen by numeric id, so the call does not depend on its current title. The
  // description also offers renaming as the way to mark a tab for removal; that advice must be
  // changed if a tool for deleting tabs is ever added.
  add_tool(
      write_tool("drive_sheets_rename_sheet",
                "Rename an existing tab in a spreadsheet. There is no delete-sheet tool \u2014 to mark a tab for "
                "removal, rename it (e.g. to 'TO BE DELETED - <original title>') and the user can delete it by hand "
                "in the Sheets UI. Requires user approval.",
                {str_param("spreadsheet_id"), int_param("sheet_id", SHEET_ID_DESCRIPTION), str_param("new_title")}, WriteGuard::ReadBeforeWrite),
      [this](const ToolCall& call) { return sheets_rename_sheet(call); });
  add_tool(
      write_tool("drive_sheets_format_range",
                "Apply formatting to a range in a spreadsheet: bold/italic, colors, number format, horizontal/vertical "
                "alignment, text wrap, column width, frozen rows/columns, and merged cells. Every parameter is opt-in "
                "\u2014 its default means 'leave that aspect unchanged', so a call that only sets a background color "
                "never touches unrelated formatting already on the range. Requires user approval.",
                sheet_format_params(), WriteGuard::ReadBeforeWrite),
      [this](const ToolCall& call) { return sheets_format_range(call); });
  // Shares sheets_change_dimensions with the delete tool; the true passed by the lambda selects
  // insertion. The index is 0-based while the Sheets UI counts from 1: dimension 'ROWS',
  // start_index 2 and count 3 put three blank rows before UI row 3, and the old row 3 becomes row
  // 6.
  add_tool(
      write_tool("drive_sheets_insert_dimensions",
                "Insert blank rows or columns into a sheet tab, shifting existing content after the insertion point. "
                "Values/formulas are untouched, only their position shifts; formulas referencing shifted cells are "
                "adjusted automatically. Requires user approval.",
                {str_param("spreadsheet_id"), int_param("sheet_id", SHEET_ID_DESCRIPTION),
                 str_param("dimension", DIMENSION_DESCRIPTION),
                 int_param("start_index", "0-based index to insert before"), opt_int_param("count", 1),
                 opt_bool_param("inherit_from_before", true,
                                "Copy formatting from the row/column before the insertion point (Sheets UI default)")}, WriteGuard::ReadBeforeWrite),
      [this](const ToolCall& call) { return sheets_change_dimensions(call, true); });
  // The false selects deletion in the shared handler, so swapping the two flags would turn an
  // insert into a loss of data. start_index 2 with count 3 removes indexes 2, 3 and 4, which are
  // UI rows 3 to 5, and the old row 6 becomes row 3. inherit_from_before is not declared here
  // because it only concerns newly inserted cells, so the shared handler must not rely on it for
  // deletions.
  add_tool(write_tool("drive_sheets_delete_dimensions",
                     "Delete rows or columns from a sheet tab, including any values, formulas, and formatting they "
                     "contain. This is destructive \u2014 deleted cell content is not recoverable through Corvane. "
                     "Remaining rows/columns shift to close the gap. Requires user approval.",
                     {str_param("spreadsheet_id"), int_param("sheet_id", SHEET_ID_DESCRIPTION),
                      str_param("dimension", DIMENSION_DESCRIPTION),
                      int_param("start_index", "0-based, inclusive of the first row/column removed"),
                      opt_int_param("count", 1)}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return sheets_change_dimensions(call, false); });
}

}  // namespace corvane::connectors
