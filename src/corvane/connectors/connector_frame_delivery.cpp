// Org-mode delivery records: inline bytes or a one-time staged link.
#include "corvane/connectors/connector_frame_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors {

namespace chr = std::chrono;
using nlohmann::json;

namespace {

// Begins with a space and "bytes" because both callers put the formatted size directly in front of
// it.
constexpr std::string_view NO_WAY_TO_DELIVER =
    " bytes, over this organization's {}-byte inline-delivery limit, and disk staging is disabled for this "
    "organization -- there is no way to deliver it through this tool. Ask the user for a narrower export or a "
    "different way to share it.";

std::string refusal_tail(const DownloadDeliveryConfig& config) {
  // fmt::runtime postpones checking the format string until a refusal is worded, so the text must
  // keep its single placeholder; a second one would throw a format error in place of the refusal.
  return fmt::format(fmt::runtime(NO_WAY_TO_DELIVER), with_thousands(config.inline_max_bytes()));
}

}  // namespace

nlohmann::ordered_json download_result_texts(bool org, const std::filesystem::path& destination,
                                             std::string_view mime_type) {
  const std::string name = destination.filename().string();
  // An org result carries no path, since the file is not saved at the destination:
  // "/tmp/a/report.pdf" contributes just "report.pdf".
  if (org) return nlohmann::ordered_json{{"name", name}, {"mime_type", std::string(mime_type)}};
  return nlohmann::ordered_json{{"path", destination.string()}, {"name", name}};
}

// Judges by the listed size and does not ask whether staging is allowed; check_org_deliverable
// covers that case. deliver_org decides again from the fetched bytes, so the actual delivery can
// differ from this word.
std::string org_delivery_word(const DownloadDeliveryConfig& config, std::int64_t listed_size) {
  return config.fits_inline(listed_size) ? "inline_base64" : "staged_link";
}

PreviewFields download_delivery_preview(bool org, const DownloadDeliveryConfig& config, std::int64_t listed_size,
                                        std::string_view item_word, std::string_view saved_label,
                                        const std::filesystem::path& destination, bool replaces) {
  const std::string returned = "Content returned to Claude";
  // The destination, its label and `replaces` matter only in local mode; the org branches below
  // leave them out because nothing is written to that path.
  if (!org) {
    PreviewFields fields{{returned, "None \u2014 file bytes are never sent"},
                         {std::string(saved_label), destination.string()}};
    if (replaces) {
      fields.emplace_back("Replaces", "The file already at this path is replaced by the download");
    }
    return fields;
  }
  if (config.fits_inline(listed_size)) {
    return {{returned, "Yes \u2014 file bytes are included in the tool result (" + std::string(item_word) + " is " +
                           with_thousands(listed_size) + " bytes, under this org's " +
                           with_thousands(config.inline_max_bytes()) + "-byte inline-delivery limit)"}};
  }
  return {{returned, "None \u2014 a one-time link is generated for you to open in your own browser"}};
}

std::string download_delivery_details(bool org, std::string_view item_word) {
  return "The " + std::string(item_word) +
         (org ? " above will be delivered as described above." : " above will be downloaded to the destination shown.");
}

void check_org_deliverable(const DownloadDeliveryConfig& config, std::int64_t listed_size,
                           std::string_view item_word) {
  // Refuses only when both ways are closed. With staging allowed a file of any listed size passes,
  // and as no bytes are needed, the check can come before the download.
  if (config.allow_disk_staging() || config.fits_inline(listed_size)) return;
  throw RuntimeError("This " + std::string(item_word) + " is " + with_thousands(listed_size) + refusal_tail(config));
}

nlohmann::ordered_json deliver_org(const DownloadDeliveryConfig& config, const OrgDeliveryRequest& request, const Clock& clock,
                 DownloadStagingStore& store) {
  // Prefetched bytes are used when present and fetch_bytes is then not called; a request has to
  // bring one or the other.
  const std::string bytes = request.prefetched ? *request.prefetched : request.fetch_bytes();
  // The listed size only chose the card's promise; what was fetched decides.
  const auto size = static_cast<std::int64_t>(bytes.size());
  // The limit is compared with the raw bytes, not the encoded text, which is about a third longer:
  // 300 bytes become 400 base64 characters.
  if (config.fits_inline(size)) {
    return nlohmann::ordered_json{{"delivery", "inline"},
                {"name", request.name},
                {"mime_type", request.mime_type},
                {"size_bytes", size},
                {"content_base64", base64_encode(bytes)}};
  }
  // Needed although check_org_deliverable has the same rule: a file listed under the limit may
  // turn out larger once fetched, and without staging it is refused here.
  if (!config.allow_disk_staging()) {
    throw RuntimeError("\"" + request.name + "\" is " + with_thousands(size) + refusal_tail(config));
  }
  // The bytes are stored under the current principal, so this must run in the caller's own call
  // context. Staging comes first because the link is built from the token it returns.
  const std::string token =
      store.stage(current_principal(), bytes, request.name, request.mime_type, config.link_ttl_seconds());
  // The lifetime is read as seconds that may have a fraction, then cut to the clock's own tick;
  // 900 gives an expiry fifteen minutes after now.
  const auto expires = clock.now() + chr::duration_cast<chr::system_clock::duration>(
                                         chr::duration<double>(config.link_ttl_seconds()));
  return nlohmann::ordered_json{{"delivery", "link"},
              {"name", request.name},
              {"size_bytes", size},
              {"download_url", download_link(request.base_url, token)},
              {"expires_at", iso_utc_offset_timestamp(expires)}};
}

std::string iso_utc_offset_timestamp(chr::system_clock::time_point time) {
  // floor rounds toward the past even before 1970, so the time of day left after subtracting `day`
  // is never negative: one microsecond before the epoch gives 1969-12-31T23:59:59.999999.
  const auto micros = chr::floor<chr::microseconds>(time);
  const auto day = chr::floor<chr::days>(micros);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{micros - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is either six digits or absent: 250 milliseconds add ".250000", while a whole
  // second goes straight to the offset.
  if (hms.subseconds().count() != 0) text += fmt::format(".{:06}", hms.subseconds().count());
  return text + "+00:00";
}

}  // namespace corvane::connectors
