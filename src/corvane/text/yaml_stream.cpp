/*
 * Drives the yaml-cpp parser over a text and relays its events to the caller's handler through a
 * filter that watches where documents start. The filter throws from inside the parser's callback,
 * which ends the read loop. Events relayed before that have already reached the handler, so a
 * caller must be ready to drop partial results.
 */
#include "corvane/text/yaml_stream.hpp"

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cstddef>
#include <sstream>
#include <string>

namespace corvane {
namespace {

// Passes every event on, and stops a stream whose next document starts where
// the last one did: the parser would hand out that document again and again.
class ForwardOnly final : public YAML::EventHandler {
 public:
  ForwardOnly(std::string_view text, YAML::EventHandler& inner) : text_(text), inner_(inner) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The started_ flag lets a first document at position 0 through, since last_start_ also begins
    // at 0. After that a start must be strictly greater: starts at 0 and then 0 again throw on the
    // second, before the handler hears of it.
    if (started_ && mark.pos <= last_start_) throw YAML::ParserException(mark, unexpected(mark));
    started_ = true;
    last_start_ = mark.pos;
    inner_.OnDocumentStart(mark);
  }
  void OnDocumentEnd() override { inner_.OnDocumentEnd(); }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { inner_.OnNull(mark, anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override { inner_.OnAlias(mark, anchor); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    inner_.OnScalar(mark, tag, anchor, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    inner_.OnSequenceStart(mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { inner_.OnSequenceEnd(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    inner_.OnMapStart(mark, tag, anchor, style);
  }
  void OnMapEnd() override { inner_.OnMapEnd(); }
  void OnAnchor(const YAML::Mark& mark, const std::string& name) override { inner_.OnAnchor(mark, name); }

 private:
  std::string unexpected(const YAML::Mark& mark) const {
    const auto at = static_cast<std::size_t>(mark.pos);
    // Only visible ASCII is quoted in the message; a space, a control character, a byte of a
    // longer UTF-8 character or a position outside the text gets the general wording.
    if (mark.pos >= 0 && at < text_.size() && text_[at] > ' ' && text_[at] < 0x7F) {
      return std::string("unexpected \"") + text_[at] + "\"";
    }
    return "unexpected character";
  }

  // Neither the text nor the handler is owned, so both must outlive this object.
  std::string_view text_;
  YAML::EventHandler& inner_;
  bool started_ = false;
  int last_start_ = 0;
};

}  // namespace

void read_yaml_stream(std::string_view text, YAML::EventHandler& handler) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  ForwardOnly forward(text, handler);
  // The body is empty because the work happens in the callbacks; the call returns false once the
  // stream has no more documents.
  while (parser.HandleNextDocument(forward)) {
  }
}

}  // namespace corvane
