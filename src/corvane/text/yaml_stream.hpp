// Every document of a YAML stream, read through yaml-cpp's event interface.
#pragma once

#include <yaml-cpp/eventhandler.h>

#include <string_view>

namespace corvane {

// Hands each document of `text` to `handler`, and throws YAML::Exception for
// text that is not YAML. yaml-cpp reads a "," at the top of a document as an
// empty document without moving past it, and would hand out that document
// for ever; a document that starts no further on than the one before it is
// read as the syntax error it is.
void read_yaml_stream(std::string_view text, YAML::EventHandler& handler);

}  // namespace corvane
