// Org-mode delivery of a downloaded file, shared by the attachment and file
// downloads: small files come back inline in the tool result, larger ones as
// a one-time link staged through the download store, and a file that fits
// neither way is refused with a sentence naming the limit. The person has no
// shell on the server, so nothing is ever left on its disk by name.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/clock.hpp"
#include "corvane/org/org_mode.hpp"

namespace corvane {
class DownloadStagingStore;
}

namespace corvane::connectors {

// The audit `delivery` word for a listed size: "inline_base64" when it fits
// inline, else "staged_link".
std::string org_delivery_word(const DownloadDeliveryConfig& config, std::int64_t listed_size);

// What a download's card says of where the bytes go: to `destination`
// under `saved_label` ("Will save to", "Saved to") on a local save, and
// with `replaces` (save_replaces_existing, asked once for the card and the
// save) that a file there is replaced; in org mode inline or as a one-time
// link, by the listed size. `item_word` is "attachment" or "file".
PreviewFields download_delivery_preview(bool org, const DownloadDeliveryConfig& config, std::int64_t listed_size,
                                        std::string_view item_word, std::string_view saved_label,
                                        const std::filesystem::path& destination, bool replaces);
// The card's details sentence for the same choice.
std::string download_delivery_details(bool org, std::string_view item_word);

// Before any bytes are fetched: throws RuntimeError "This <item_word> is
// <size> bytes, over this organization's <limit>-byte inline-delivery
// limit, and disk staging is disabled ..." when the listed size cannot go
// inline and staging is off. `item_word` is "attachment" or "file".
void check_org_deliverable(const DownloadDeliveryConfig& config, std::int64_t listed_size,
                           std::string_view item_word);

struct OrgDeliveryRequest {
  std::string name;
  std::string mime_type;
  // Bytes fetched before the gate, reused; otherwise fetch_bytes runs.
  std::optional<std::string> prefetched;
  std::function<std::string()> fetch_bytes;
  // The link's prefix: the org issuer URL without trailing "/".
  std::string base_url;
};

// After approval: the inline record {delivery "inline", name, mime_type,
// size_bytes, content_base64} when the fetched bytes fit, else the link
// record {delivery "link", name, size_bytes, download_url, expires_at}
// staged for the current principal. Throws RuntimeError "\"<name>\" is
// <size> bytes, ..." when they fit neither way; a staging write failure
// propagates.
nlohmann::ordered_json deliver_org(const DownloadDeliveryConfig& config, const OrgDeliveryRequest& request,
                           const Clock& clock, DownloadStagingStore& store);

// The service's texts a download's result will carry, for the gate's scan
// (as the request's filtered_data), since the result is built only after
// release: the path and file name of a local save, the file name and type of
// an org delivery. The bytes are scanned apart.
nlohmann::ordered_json download_result_texts(bool org, const std::filesystem::path& destination,
                                             std::string_view mime_type);

// "2026-02-11T09:30:00+00:00", with fractional seconds only when not zero.
std::string iso_utc_offset_timestamp(std::chrono::system_clock::time_point time);

}  // namespace corvane::connectors
