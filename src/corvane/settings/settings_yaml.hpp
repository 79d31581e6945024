// settings/: Settings files: YAML in memory and on disk, and typed reads of
// their values with defaults.
//
// YAML settings files in memory and on disk. A settings mapping lives in
// memory as an ordered JSON value (key order kept); this file converts between
// that and YAML text. It reads scalars by the YAML 1.2 core schema and writes
// block-style YAML that reads back to the same value: every text that a YAML
// reader would take for another type is quoted. Bytes that are not UTF-8
// text (a NUL byte, a stray UTF-16 byte-order mark) are refused rather than
// read as an empty document, so a damaged settings file is never taken for an
// empty one and rewritten. It writes no file itself.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"

namespace corvane {

// What parse_yaml_document throws for text that is not valid YAML.
class YamlSyntaxError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The value of the first document of `text` (null when it is empty), built
// from the parser's events in time and memory linear in the text. Plain
// scalars become null, booleans, integers and floats where the core schema
// reads them so; quoted scalars and everything else stay texts; merge keys
// ("<<: *defaults") are applied. Throws InvalidValueError, its text the
// reason alone, for bytes that are no UTF-8 text, a value that has no JSON
// form (a mapping key that is not a scalar, nesting deeper than 256, more
// than 200,000 values), a mapping that names one key twice (naming it by
// its dotted path), a merge key that names no mapping, and a second
// document that holds anything; YamlSyntaxError for text that is not YAML.
nlohmann::ordered_json parse_yaml_document(std::string_view text);

// Why `bytes` are not UTF-8 text, or nothing: the offset of the first NUL
// byte or of the first byte that starts no well-formed UTF-8 character. A
// lone UTF-16 byte-order mark is not text; a UTF-8 one is.
std::optional<std::string> non_text_reason(std::string_view bytes);

// parse_yaml_document's value, an empty document reading as an empty
// mapping; its refusals as InvalidValueError naming `source`.
nlohmann::ordered_json parse_yaml_text(std::string_view text, std::string_view source = "YAML text");

// The most a settings file may hold: far beyond any real one, and small
// enough that reading it can never exhaust memory.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 16 * 1024 * 1024;

// The file's first document; a missing file or an empty document reads as an
// empty mapping. Throws InvalidValueError naming the file when it is not a
// regular file (a symbolic link, a FIFO, a device: read_regular_file), holds
// more than MAX_SETTINGS_FILE_BYTES, cannot be read, is not UTF-8 text or is
// not valid YAML.
nlohmann::ordered_json load_yaml_file(const std::filesystem::path& path);

enum class YamlKeyOrder { kept, sorted };

// Block-style YAML ending in a newline, non-ASCII text written as it is.
// With YamlKeyOrder::sorted every mapping's keys come out in code point order.
std::string dump_yaml(const nlohmann::ordered_json& value, YamlKeyOrder order = YamlKeyOrder::kept);

}  // namespace corvane
