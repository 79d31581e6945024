// Helpers the fake Doc's structure and update files share.
#pragma once

#include <cstdint>
#include <vector>

#include "fakes/docs_fake_model.hpp"

namespace corvane::fakes::docs_model {

using Segment = std::vector<Element>;

// Index units: a paragraph its text; a table one for its start, one per row
// and per cell, its cells' content, and one for its end.
std::int64_t element_size(const Element& element);
std::int64_t segment_size(const Segment& segment);

Paragraph empty_paragraph();

}  // namespace corvane::fakes::docs_model
