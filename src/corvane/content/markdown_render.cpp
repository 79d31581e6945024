// Markdown to safe HTML for the review preview, and the link scheme
// allowlist. Text is escaped first and markup added after, so nothing in the
// content can open a tag; links become clickable only for allowed schemes.
// The line and inline patterns are matched by hand in forward scans, keeping
// the work linear on long lines full of "*", "[" or "`".
#include "corvane/content/markdown_render.hpp"

#include "corvane/content/html_escape.hpp"
#include "corvane/unicode_text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace corvane {

namespace {

std::size_t space_length(std::string_view s, std::size_t i) { return unicode_space_length(s, i); }
std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// After a list or heading marker: at least one whitespace character, then
// the text. The text is what follows the whitespace run; when nothing does,
// it is the run's last character, as long as the run had two or more.
std::optional<std::string_view> text_after_space(std::string_view line, std::size_t at) {
  std::size_t count = 0;
  std::size_t last = at;
  while (at < line.size()) {
    const std::size_t len = space_length(line, at);
    if (len == 0) break;
    ++count;
    last = at;
    at += len;
  }
  if (count == 0) return std::nullopt;
  if (at < line.size()) return line.substr(at);
  if (count < 2) return std::nullopt;
  return line.substr(last);
}

struct Heading {
  int level;
  std::string_view text;
};

std::optional<Heading> match_heading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return std::nullopt;
  const auto text = text_after_space(line, hashes);
  if (!text) return std::nullopt;
  return Heading{static_cast<int>(hashes), trim(*text)};
}

std::optional<std::string_view> match_bullet(std::string_view line) {
  if (line.empty() || (line[0] != '-' && line[0] != '*')) return std::nullopt;
  return text_after_space(line, 1);
}

std::optional<std::string_view> match_numbered(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != '.') return std::nullopt;
  return text_after_space(line, digits + 1);
}

bool is_table_row(std::string_view line) {
  const std::string_view t = trim(line);
  return t.size() >= 2 && t.front() == '|' && t.back() == '|';
}

// Cells of a pipe row; "\|" stays inside its cell and shows as "|".
std::vector<std::string> split_row(std::string_view line) {
  std::string_view s = trim(line);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  if (!s.empty() && s.back() == '|' && !(s.size() >= 2 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (s[i] == '|' && (i == 0 || s[i - 1] != '\\'))) {
      cells.emplace_back(trim(cell));
      cell.clear();
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      // The escaped pipe is added by the next step as a plain "|".
    } else {
      cell += s[i];
    }
  }
  return cells;
}

bool is_separator_cell(std::string_view cell) {
  if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
  if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
  return !cell.empty() && std::all_of(cell.begin(), cell.end(), [](char c) { return c == '-'; });
}

bool is_separator_row(std::string_view line) {
  const std::vector<std::string> cells = split_row(line);
  return !cells.empty() && std::all_of(cells.begin(), cells.end(), [](const auto& c) { return is_separator_cell(c); });
}

// "`code`": a backtick, one or more non-backticks, a backtick.
std::string replace_code(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '`') {
      out += s[i++];
      continue;
    }
    const std::size_t close = s.find('`', i + 1);
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    if (close == i + 1) {  // "``" is empty: try again from the second one.
      out += '`';
      ++i;
      continue;
    }
    out += "<code>";
    out.append(s.substr(i + 1, close - i - 1));
    out += "</code>";
    i = close + 1;
  }
  return out;
}

// "[label](target)": the label runs to the first "]", which must be followed
// by "(", a target without ")" or whitespace, and ")". Every "[" before that
// same "]" fails or succeeds with it, so a failure skips them all.
std::string replace_links(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t close = 0;
  bool close_known = false;
  std::size_t stop = 0;
  bool stop_known = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '[') {
      out += s[i++];
      continue;
    }
    if (!close_known || close < i + 1) {
      close = std::min(s.find(']', i + 1), s.size());
      close_known = true;
    }
    if (close == s.size()) {
      out.append(s.substr(i));
      break;
    }
    const std::size_t target_at = close + 2;
    bool matched = false;
    if (close > i + 1 && target_at < s.size() && s[close + 1] == '(') {
      if (!stop_known || stop < target_at) {
        stop = target_at;
        while (stop < s.size() && s[stop] != ')' && space_length(s, stop) == 0) ++stop;
        stop_known = true;
      }
      matched = stop > target_at && stop < s.size() && s[stop] == ')';
    }
    if (!matched) {
      const std::size_t resume = close > i + 1 ? close : i + 1;
      out.append(s.substr(i, resume - i));
      i = resume;
      continue;
    }
    const std::string_view label = s.substr(i + 1, close - i - 1);
    const std::string_view target = s.substr(target_at, stop - target_at);
    if (is_safe_url(target)) {
      out += "<a href=\"";
      out.append(target);
      out += "\">";
      out.append(label);
      out += "</a>";
    } else {
      out.append(label);
    }
    i = stop + 1;
  }
  return out;
}

// `marker`, the shortest non-empty text, `marker`.
std::string replace_emphasis(std::string_view s, std::string_view marker, std::string_view tag) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, marker.size()) != marker) {
      out += s[i++];
      continue;
    }
    const std::size_t inner = i + marker.size();
    const std::size_t close = s.find(marker, inner + 1);
    // The next closing marker only moves further out, so no later opening matches either.
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out += '<';
    out.append(tag);
    out += '>';
    out.append(s.substr(inner, close - inner));
    out += "</";
    out.append(tag);
    out += '>';
    i = close + marker.size();
  }
  return out;
}

// Escaping comes first, so every later step only adds our own tags; the
// steps run in sequence over the whole text, code spans included.
std::string render_inline(std::string_view text) {
  std::string out = replace_code(html_escape(text));
  out = replace_links(out);
  out = replace_emphasis(out, "**", "strong");
  return replace_emphasis(out, "*", "em");
}

void render_cells(std::string& out, std::string_view line, std::string_view cell_tag) {
  out += "<tr>";
  for (const std::string& cell : split_row(line)) {
    out += '<';
    out.append(cell_tag);
    out += '>';
    out += render_inline(cell);
    out += "</";
    out.append(cell_tag);
    out += '>';
  }
  out += "</tr>";
}

template <typename Match>
bool all_lines(const std::vector<std::string_view>& lines, Match match) {
  return std::all_of(lines.begin(), lines.end(), [&](std::string_view line) { return match(line).has_value(); });
}

template <typename Match>
void render_list(std::string& out, const std::vector<std::string_view>& lines, Match match, std::string_view tag) {
  out += '<';
  out.append(tag);
  out += '>';
  for (std::string_view line : lines) {
    out += "<li>";
    out += render_inline(*match(line));
    out += "</li>";
  }
  out += "</";
  out.append(tag);
  out += '>';
}

// A fenced block: escaped text in "pre", nothing in it read as Markdown.
void render_code(std::string& out, const std::vector<std::string_view>& lines) {
  out += "<pre><code>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    append_html_escaped(out, lines[i]);
  }
  out += "</code></pre>";
}

void render_block(std::string& out, const std::vector<std::string_view>& lines) {
  if (lines.size() == 1) {
    if (const auto heading = match_heading(lines[0])) {
      const std::string level = std::to_string(heading->level);
      out += "<h" + level + ">" + render_inline(heading->text) + "</h" + level + ">";
      return;
    }
  }
  if (lines.size() >= 2 && is_table_row(lines[0]) && is_table_row(lines[1]) && is_separator_row(lines[1])) {
    out += "<table class=\"cv-table\"><thead>";
    render_cells(out, lines[0], "th");
    out += "</thead><tbody>";
    for (std::size_t i = 2; i < lines.size(); ++i) render_cells(out, lines[i], "td");
    out += "</tbody></table>";
    return;
  }
  if (all_lines(lines, match_bullet)) {
    render_list(out, lines, match_bullet, "ul");
    return;
  }
  if (all_lines(lines, match_numbered)) {
    render_list(out, lines, match_numbered, "ol");
    return;
  }
  out += "<p>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "<br>";
    out += render_inline(trim(lines[i]));
  }
  out += "</p>";
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text += markdown[i];
  }
  std::string out;
  std::vector<std::string_view> block;
  // Lines of a "```" block, blank ones included, shown as they stand. The
  // block ends only at a line of at least as many backticks as opened it,
  // and nothing else, so a shorter run inside cannot end it.
  std::optional<std::vector<std::string_view>> code;
  std::size_t fence_length = 0;
  const auto backticks = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == '`') ++n;
    return n;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = trim(line);
    const std::size_t run = backticks(trimmed);
    if (code) {
      if (run >= fence_length && run == trimmed.size()) {
        render_code(out, *code);
        code.reset();
      } else {
        code->push_back(line);
      }
      continue;
    }
    if (run >= 3) {
      if (!block.empty()) render_block(out, block);
      block.clear();
      code.emplace();
      fence_length = run;
    } else if (trim(line).empty()) {
      if (!block.empty()) render_block(out, block);
      block.clear();
    } else {
      block.push_back(line);
    }
  }
  if (code) render_code(out, *code);
  if (!block.empty()) render_block(out, block);
  return out;
}

bool is_safe_url(std::string_view target) {
  // As URL parsers do: leading controls and spaces are ignored, and tabs and
  // line ends anywhere are removed ("java\tscript:" is "javascript:").
  std::size_t lead = 0;
  while (lead < target.size() && static_cast<unsigned char>(target[lead]) <= 0x20) ++lead;
  std::string url;
  url.reserve(target.size() - lead);
  for (char c : target.substr(lead)) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(url[0])) return false;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    // A host with an unclosed IPv6 bracket does not parse.
    const std::string_view netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return false;
  }
  return std::find(ALLOWED_URL_SCHEMES.begin(), ALLOWED_URL_SCHEMES.end(), scheme) != ALLOWED_URL_SCHEMES.end();
}

}  // namespace corvane
