// Opening a PDF in memory with poppler's core interface, and reading a
// stream object's bytes to a bound.
#include "corvane/documents/pdf_objects.hpp"

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include "corvane/errors.hpp"

namespace corvane::documents {

std::unique_ptr<PDFDoc> open_pdf_document(std::string_view bytes) {
  // The stream only borrows the bytes; the document owns the stream.
  auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
  auto document = std::make_unique<PDFDoc>(stream);
  if (!document->isOk()) throw RuntimeError("The file is not a readable PDF document.");
  return document;
}

std::string stream_bytes(const Object& value, std::size_t limit) {
  std::string bytes;
  if (!value.isStream()) return bytes;
  Stream* stream = value.getStream();
  stream->reset();
  for (int c = stream->getChar(); c != EOF && bytes.size() < limit; c = stream->getChar()) bytes += static_cast<char>(c);
  stream->close();
  return bytes;
}

}  // namespace corvane::documents
