// Small wrappers over OpenSSL for what many modules need: secure random
// bytes, hexadecimal ids and SHA-256 digests.
#pragma once

#include <optional>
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

// Raw 32-byte HMAC-SHA256 of `data` under `key`, and its lower-case hex form.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// URL-safe base64 ("-" and "_") without padding: for tokens that travel in
// URLs, cookies, attributes and headers, where "+", "/" and "=" invite
// quoting bugs.
std::string base64url_encode(std::string_view bytes);

// Strict standard base64: nullopt for any character outside the alphabet
// (whitespace included), a length not a multiple of four, or wrong padding.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Strict URL-safe base64, with complete "=" padding or none at all: nullopt
// for "+", "/", whitespace, partial padding, an impossible length or unused
// bits that are not zero, so each value has one padded and one bare text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvane
