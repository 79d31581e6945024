// GET /downloads/{token}: where a person's browser redeems a one-time
// download link of org mode. The token in the link is the only thing that
// finds and decrypts the staged file; it works once, and only for the org
// session of the principal the file was staged for. Every refusal past the
// session check reads the same 404, so an answer never tells whether a token
// existed, expired, was claimed or belongs to someone else.
//
// The claim and its audit entry run on worker threads (file I/O); the
// staging store's own lock keeps the claim single-use when two requests for
// one link race. The token is never logged or audited.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http/router.hpp"

namespace corvane {
class DownloadStagingStore;
class WorkerPool;
}  // namespace corvane

namespace corvane::web::org {

class OrgSessionStore;

inline constexpr std::string_view STAGED_DOWNLOAD_SERVED = "staged_download_served";

struct DownloadRouteOptions {
  std::shared_ptr<OrgSessionStore> sessions;  // required
  std::shared_ptr<WorkerPool> workers;        // required: the claim's file work
  // The process-wide store, fetched per request, when null.
  std::shared_ptr<DownloadStagingStore> staging;
};

// "attachment; filename=\"<ASCII fallback>\"; filename*=UTF-8''<name>": the
// fallback with every byte outside printable ASCII as "?" and a backslash
// before each quote and backslash; the extended form the name's UTF-8
// percent-encoded, leaving only letters, digits and "-._~".
std::string content_disposition(std::string_view name);

// "Staged download claimed: '<name>' (<size> bytes)", the name as a quoted
// literal.
std::string staged_download_summary(std::string_view name, std::size_t size);

// The one route GET /downloads/{token}. Throws InvalidValueError without a
// session store or workers.
std::vector<Route> download_routes(DownloadRouteOptions options);

}  // namespace corvane::web::org
