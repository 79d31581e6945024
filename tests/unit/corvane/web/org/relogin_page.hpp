// Reading the page a step-up re-login returns to: what it says the re-login
// verified, and where its Continue link leads. Both are empty for any other
// answer.
#pragma once

#include <string>

#include "corvane/web/http/http_message.hpp"

namespace corvane::testing {

inline std::string relogin_page_part(const web::HttpResponse& page, const std::string& marker,
                                     const std::string& end) {
  const auto at = page.body.find(marker);
  if (page.status != 200 || at == std::string::npos) return "";
  const auto start = at + marker.size();
  return page.body.substr(start, page.body.find(end, start) - start);
}

inline std::string verified_what(const web::HttpResponse& page) {
  return relogin_page_part(page, "<p class=\"cv-verified-what\">", "</p>");
}

inline std::string continues_to(const web::HttpResponse& page) {
  std::string href = relogin_page_part(page, "<a id=\"cv-continue\" href=\"", "\"");
  for (auto amp = href.find("&amp;"); amp != std::string::npos; amp = href.find("&amp;", amp + 1)) {
    href.replace(amp, 5, "&");
  }
  return href;
}

}  // namespace corvane::testing
