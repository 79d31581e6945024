// Whether a domain is a public suffix: a name under which anyone may
// register their own domain (org, co.uk, github.io). A rule on such a name
// would cover every organisation under it, so a rule value never may be one.
// The list is the one built into libpsl, never a file of this machine, so
// the answer is the same wherever the daemon runs.
#pragma once

#include <string_view>

namespace corvane::policy {

// True for a public suffix, compared without letter case; a name of one
// label that the list does not know (corp, localhost) counts as one too,
// since it would stand where a top-level domain stands. A leading or
// trailing "." does not hide one. False for an empty text.
bool is_public_suffix(std::string_view domain);

// True when the list itself names `label` as a top-level domain (com, io,
// museum), compared without letter case; an unlisted label (txt, corp) is
// not one. Chat services link a bare name only under such a domain.
bool is_listed_top_level_domain(std::string_view label);

}  // namespace corvane::policy
