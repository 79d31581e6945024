// Small wrappers over OpenSSL for what many modules need: secure random
// bytes, hexadecimal ids and SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `count` bytes from the operating system's secure generator; throws
// RuntimeError when the generator fails.
std::string random_bytes(std::size_t count);

// Lower-case hexadecimal text of `byte_count` random bytes (2 * byte_count characters).
std::string random_hex(std::size_t byte_count);

// Lower-case hexadecimal encoding of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

}  // namespace corvane
