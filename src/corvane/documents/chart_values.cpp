// Chart values: which number is shown through which format is the reader's
// choice (a series, a point or a label may each name one), so every cached
// number is rendered through every code the part holds.
#include "corvane/documents/chart_values.hpp"

#include <set>
#include <vector>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_xml.hpp"

namespace corvane::documents {
namespace {

// Far past the formats of any real chart; a hostile one gets no more.
constexpr std::size_t MAX_CODES = 64;

std::optional<double> number_in(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

FormattedCells chart_values(const pugi::xml_document& part) {
  FormattedCells result;
  if (local_name(part.document_element()) != "chartSpace") return result;
  std::set<std::string> codes;
  std::vector<double> numbers;
  for_each_element(part, [&](const pugi::xml_node& element) {
    const std::string_view name = local_name(element);
    if (name == "formatCode") codes.insert(own_text(element));
    if (const pugi::xml_attribute code = attribute_named(element, "formatCode")) codes.insert(code.value());
    if (name == "v" && local_name(element.parent()) == "pt") {
      if (const std::optional<double> number = number_in(own_text(element))) numbers.push_back(*number);
    }
  });
  codes.erase("");
  codes.erase("General");
  if (codes.size() > MAX_CODES) {
    result.complete = false;
    return result;
  }
  std::vector<NumberFormat> formats(codes.begin(), codes.end());
  for (const double number : numbers) {
    for (const NumberFormat& format : formats) {
      const FormattedValue shown = format.number(number, false);
      result.complete = result.complete && shown.complete;
      for (const std::string& view : shown.views) {
        if (view.empty()) continue;
        if (!result.text.empty()) result.text += '\n';
        result.text += view;
      }
      if (result.text.size() > MAX_DOCUMENT_SCAN_BYTES) return result;
    }
  }
  return result;
}

}  // namespace corvane::documents
