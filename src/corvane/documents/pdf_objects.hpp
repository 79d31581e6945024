// A PDF held in memory opened through poppler's own interface, for the
// readers that need more than its text interfaces give, and the bytes of
// its stream objects. Used inside the bounded child that reads the PDF.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class Object;
class PDFDoc;

namespace corvane::documents {

// The document over `bytes`, which it borrows: they outlive it. Throws
// RuntimeError when poppler cannot read it.
std::unique_ptr<PDFDoc> open_pdf_document(std::string_view bytes);

// A stream object's decoded bytes, at most `limit` of them; "" for any
// other object.
std::string stream_bytes(const Object& value, std::size_t limit);

}  // namespace corvane::documents
