// Bytes from outside made into UTF-8 that every reader takes.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Bytes as UTF-8, each ill-formed sequence (its longest valid prefix) made
// one U+FFFD, as browsers decode: the byte that broke a sequence starts the
// next one.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane
