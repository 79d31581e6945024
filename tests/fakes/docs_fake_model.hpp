// The Google fake's model of one Google Doc: top-level paragraphs and
// tables whose cells hold paragraphs, every position in UTF-16 code units
// as the Docs API counts them. documents.get renders the current state;
// batchUpdate applies insertText, deleteContentRange, insertTable,
// createParagraphBullets (which strips the leading tabs and nests by their
// count), deleteParagraphBullets, updateTextStyle and updateParagraphStyle,
// all or nothing, and honours writeControl.requiredRevisionId. A document
// seeded from a documents.get answer is served unchanged until its first
// update, which reads its paragraphs and tables into the model.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::fakes {

// A request the service would refuse (status 400); what() is its message.
class DocsRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace docs_model {

struct Element;

struct Paragraph {
  std::u16string text;             // always ends with '\n'
  std::vector<nlohmann::json> styles;  // one text style per unit
  nlohmann::json style = {{"namedStyleType", "NORMAL_TEXT"}};
  std::optional<std::pair<std::string, int>> bullet;  // list id, nesting level

  std::int64_t size() const { return static_cast<std::int64_t>(text.size()); }
};

struct Cell {
  std::vector<Element> content;
};

struct Table {
  std::vector<std::vector<Cell>> rows;
};

struct Element {
  std::variant<Paragraph, Table> value;
};

std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

}  // namespace docs_model

class FakeDocument {
 public:
  // An empty document: one empty paragraph.
  explicit FakeDocument(std::string id = {});
  // A documents.get answer, served as it is until the first update.
  static FakeDocument from_resource(nlohmann::json resource);

  nlohmann::json render() const;
  const std::string& revision_id() const { return revision_id_; }

  // The body of a batchUpdate ({requests, writeControl}). Applies every
  // request or none; throws DocsRequestError. Returns the reply.
  nlohmann::json batch_update(const nlohmann::json& body);

  // The plain text of the body's top-level paragraphs (tests).
  std::string plain_text() const;

 private:
  void materialize();
  void apply(const nlohmann::json& request);
  std::string new_list(const std::string& preset);

  std::string id_;
  std::string title_;
  std::optional<nlohmann::json> verbatim_;
  std::vector<docs_model::Element> body_;
  nlohmann::json lists_ = nlohmann::json::object();
  int revision_ = 1;
  std::string revision_id_ = "rev-1";
  int list_counter_ = 0;
};

}  // namespace corvane::fakes
