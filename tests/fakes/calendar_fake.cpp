// Calendar v3 routes over seeded calendars and events. Events are kept as
// the service's own payloads, so what the client writes is what it reads
// back; the service's bookkeeping fields (id, etag, htmlLink, organizer,
// status) are filled in on insert as Calendar does.
#include "fakes/calendar_fake.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace corvane::fakes {

namespace {

using nlohmann::json;

// Seconds since the epoch of "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS[.f]]" with
// an optional Z or +HH:MM (none: UTC); nullopt when unreadable.
std::optional<long long> epoch_of(const std::string& text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0;
  // The length test comes first, so the fixed positions used below start from a full date.
  if (text.size() < 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3) return std::nullopt;
  // Days since the epoch times the seconds in a day: 2026-01-05 is day 20458, which gives
  // 1767571200.
  long long at = sys_days{year{y} / mo / d}.time_since_epoch().count() * 86400LL;
  // A bare date, as all-day events have, stands for midnight UTC.
  if (text.size() == 10) return at;
  // Reads from just past the separator at index 10, whatever character that is.
  if (std::sscanf(text.c_str() + 11, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
  // Index right after YYYY-MM-DDTHH:MM. When a colon stands there, the seconds are read and the
  // position moves to 19, where a fraction or the zone begins. This relies on two-digit fields.
  std::size_t pos = 16;
  if (pos < text.size() && text[pos] == ':') {
    std::sscanf(text.c_str() + pos + 1, "%2d", &ss);
    pos += 3;
  }
  while (pos < text.size() && (text[pos] == '.' || std::isdigit(static_cast<unsigned char>(text[pos])))) ++pos;
  at += hh * 3600LL + mm * 60LL + ss;
  // A Z, or nothing at all, skips this block and leaves the time as UTC.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int zh = 0, zm = 0;
    std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &zh, &zm);
    const long long offset = zh * 3600LL + zm * 60LL;
    // Local time ahead of UTC is later than UTC, so a plus offset is subtracted: 10:00+02:00
    // becomes 08:00, 7200 seconds less.
    at += text[pos] == '+' ? -offset : offset;
  }
  return at;
}

// Takes an event's start or end object: dateTime for a timed event, date for an all-day one.
// Anything else gives an empty string, which epoch_of turns into nullopt.
std::string time_text(const json& entry) {
  if (!entry.is_object()) return {};
  if (entry.contains("dateTime")) return entry.value("dateTime", "");
  return entry.value("date", "");
}

json default_palette() {
  const char* backgrounds[] = {"#a4bdfc", "#7ae7bf", "#dbadff", "#ff887c", "#fbd75b", "#ffb878",
                               "#46d6db", "#e1e1e1", "#5484ed", "#51b749", "#dc2127"};
  json palette = json::object();
  // Colour ids are the texts "1" to "11", so the bound must match the length of the array above.
  for (int i = 0; i < 11; ++i) {
    palette[std::to_string(i + 1)] = {{"background", backgrounds[i]}, {"foreground", "#1d1d1d"}};
  }
  return palette;
}

}  // namespace

// Everything the routes and the seeding methods share. The methods in here do not lock; the caller
// holds the mutex, and must keep holding it while it uses a pointer that calendar() or
// find_event() returned.
struct CalendarFake::State {
  std::mutex mutex;
  TokenCheck check;
  std::string primary_id = "me@example.com";
  // Calendar list entries in list order; the primary one first.
  std::vector<json> calendars;
  std::set<std::string> unreadable;
  // Keyed by the real calendar id, never by "primary", which is resolved on both writing and
  // reading. A calendar without an entry is in UTC.
  std::map<std::string, std::string> time_zones;
  std::string time_zone(const std::string& id) const {
    const auto found = time_zones.find(resolve(id));
    return found == time_zones.end() ? "UTC" : found->second;
  }
  // Insertion order matters beyond storage: the stable sorts below keep it for events that start
  // at the same time.
  std::map<std::string, std::vector<json>> events;  // calendar id -> payloads in insertion order
  // Looked up by the id exactly as a freeBusy request sends it.
  std::map<std::string, json> busy;
  json palette = default_palette();
  // Shared by event ids, etags and conference links, so numbers do not repeat but each kind has
  // gaps. A first insert with a Meet request gives evt-1, meet-2 and etag-3.
  int counter = 0;
  std::string base_url;
  // The most instances, and events of a listing, one page holds, whatever
  // maxResults asks.
  std::size_t instance_page_cap = 2500;
  std::size_t list_page_cap = 2500;

  // "primary" names the primary calendar.
  std::string resolve(const std::string& id) const { return id == "primary" ? primary_id : id; }

  // Accepts "primary" as well as the real id. If an id was added twice, the first entry is found.
  const json* calendar(const std::string& id) const {
    const std::string key = resolve(id);
    for (const auto& entry : calendars) {
      if (entry.value("id", "") == key) return &entry;
    }
    return nullptr;
  }

  // The pointer goes into the calendar's vector, so adding or erasing events there can invalidate
  // it.
  json* find_event(const std::string& calendar_id, const std::string& event_id) {
    auto it = events.find(resolve(calendar_id));
    if (it == events.end()) return nullptr;
    for (auto& event : it->second) {
      if (event.value("id", "") == event_id) return &event;
    }
    return nullptr;
  }

  static RestReply not_found() { return RestReply::google_error(404, "Not Found", "notFound"); }

  // As Calendar: a write sent with If-Match is refused unless the event is
  // still at that etag.
  static std::optional<RestReply> unmet(const json& stored, const RestRequest& request) {
    // An empty result lets the write go on. The quotes are part of the stored etag, so the header
    // must carry them too. No header, or a star, passes at any version.
    const std::string wanted = request.header("if-match");
    if (wanted.empty() || wanted == "*" || wanted == stored.value("etag", "")) return std::nullopt;
    return RestReply::google_error(412, "Precondition Failed", "conditionNotMet");
  }

  // The routes that list, read or insert events turn false into a 404, so a client cannot tell an
  // unreadable calendar from a missing one.
  bool readable(const std::string& calendar_id) const {
    return calendar(calendar_id) != nullptr && !unreadable.contains(resolve(calendar_id));
  }

  // Fills in what the service adds to every stored event, and turns a Meet
  // create request into a conference when the version allows it.
  void settle(json& event, const json* previous, const RestRequest& request) {
    // Any value other than "1", or no parameter, drops both conference fields from the event
    // before it is stored.
    const bool conferences = request.query.contains("conferenceDataVersion") &&
                             request.query.at("conferenceDataVersion") == "1";
    if (!conferences) {
      event.erase("conferenceData");
      event.erase("hangoutLink");
    } else if (event.contains("conferenceData") && event["conferenceData"].contains("createRequest") &&
               !event["conferenceData"].contains("entryPoints")) {
      // Reached only while there are no entry points, so a later write that still carries the
      // create request keeps its link instead of getting a new one. The number is raised once here
      // and reused for the conference id.
      const std::string uri = "https://meet.example/meet-" + std::to_string(++counter);
      event["conferenceData"]["entryPoints"] = json::array({{{"entryPointType", "video"}, {"uri", uri}}});
      event["conferenceData"]["conferenceId"] = "meet-" + std::to_string(counter);
      event["hangoutLink"] = uri;
    }
    // Status and organizer are filled in only where missing, so values from the client stand. The
    // link, etag and update time below are overwritten on every write.
    if (!event.contains("status")) event["status"] = "confirmed";
    if (!event.contains("organizer")) event["organizer"] = {{"email", primary_id}, {"self", true}};
    event["htmlLink"] = "https://calendar.example/event?eid=" + event.value("id", "");
    // A fresh etag per write is what makes unmet() refuse a client that still holds the previous
    // one.
    event["etag"] = "\"etag-" + std::to_string(++counter) + "\"";
    event["updated"] = "2026-07-01T00:00:00.000Z";
    // Only an insert passes null. The UID is built from the id, so the caller must have set that
    // before calling.
    if (previous == nullptr) {
      event["created"] = "2026-07-01T00:00:00.000Z";
      event["iCalUID"] = event.value("id", "") + "@example.com";
    }
  }

  // Filters, sorts, then cuts out one page. It does not check that the calendar is readable; the
  // route has done so.
  RestReply list(const std::string& calendar_id, const RestRequest& request) const {
    const auto& query = request.query;
    // A bound that is absent or cannot be read is no bound at all.
    const auto time_min = query.contains("timeMin") ? epoch_of(query.at("timeMin")) : std::nullopt;
    const auto time_max = query.contains("timeMax") ? epoch_of(query.at("timeMax")) : std::nullopt;
    const std::string text = query.contains("q") ? query.at("q") : "";
    std::set<std::string> types;
    // Reads query_all because eventTypes may be repeated in one request, and each value widens the
    // choice.
    for (const auto& [key, value] : request.query_all) {
      if (key == "eventTypes") types.insert(value);
    }
    std::size_t limit = 250;
    if (query.contains("maxResults")) limit = std::stoul(query.at("maxResults"));
    std::vector<json> listed;
    const auto it = events.find(resolve(calendar_id));
    if (it != events.end()) {
      for (const auto& event : it->second) {
        // An event without a type counts as "default"; with no types asked for, all pass.
        if (!types.empty() && !types.contains(event.value("eventType", "default"))) continue;
        // Searches the summary alone, and case matters.
        if (!text.empty() && event.value("summary", "").find(text) == std::string::npos) continue;
        const auto start = epoch_of(time_text(event.value("start", json::object())));
        const auto end = epoch_of(time_text(event.value("end", json::object())));
        // Keeps events that overlap the window, edges excluded. For 09:00 to 10:00, an event from
        // 08:30 to 09:30 is kept, while one ending at 09:00 or starting at 10:00 is not. An event
        // whose time cannot be read passes that test.
        if (time_max && start && *start >= *time_max) continue;
        if (time_min && end && *end <= *time_min) continue;
        listed.push_back(event);
      }
    }
    // Sorted by instant rather than by text, so offsets and all-day dates compare correctly. An
    // unreadable start counts as 0.
    std::stable_sort(listed.begin(), listed.end(), [](const json& a, const json& b) {
      return epoch_of(time_text(a.value("start", json::object()))).value_or(0) <
             epoch_of(time_text(b.value("start", json::object()))).value_or(0);
    });
    // At least 1, so that every page moves forward even when maxResults or the cap is 0.
    limit = std::max<std::size_t>(1, std::min(limit, list_page_cap));
    // The token is a plain offset into the filtered, sorted list, which is rebuilt for each
    // request, so a client must repeat the same filters. Five events at two a page give tokens 2
    // and 4, and a third page without one.
    const std::size_t offset = query.contains("pageToken") ? std::stoul(query.at("pageToken")) : 0;
    json page{{"kind", "calendar#events"}, {"items", json::array()}};
    for (std::size_t i = offset; i < listed.size() && i < offset + limit; ++i) page["items"].push_back(listed[i]);
    if (offset + limit < listed.size()) page["nextPageToken"] = std::to_string(offset + limit);
    return RestReply::json(page);
  }

  // The seeded instances of a series (events naming it as their
  // recurringEventId; cancelled ones only with showDeleted), by original start,
  // bounded by timeMax on that start and timeMin on the start, paged by
  // maxResults.
  RestReply instances(const std::string& calendar_id, const std::string& master_id, const RestRequest& request) {
    const auto& query = request.query;
    const auto time_max = query.contains("timeMax") ? epoch_of(query.at("timeMax")) : std::nullopt;
    const auto time_min = query.contains("timeMin") ? epoch_of(query.at("timeMin")) : std::nullopt;
    const bool show_deleted = query.contains("showDeleted") && query.at("showDeleted") == "true";
    // The original start keeps a moved instance at its old place in the series. An event without
    // it must have a "start", since a const lookup does not create one.
    const auto start_of = [](const json& event) {
      const json& point = event.contains("originalStartTime") ? event["originalStartTime"] : event["start"];
      return epoch_of(time_text(point)).value_or(0);
    };
    std::vector<json> listed;
    for (const auto& event : events[resolve(calendar_id)]) {
      if (event.value("recurringEventId", "") != master_id) continue;
      if (event.value("status", "") == "cancelled" && !show_deleted) continue;
      // The two bounds look at different times. An instance moved from Monday to Wednesday still
      // passes a timeMax of Tuesday, by its original start, and passes a timeMin of Tuesday by its
      // new one. An instance seeded without a start counts as 0 and falls to any timeMin after
      // 1970.
      if (time_max && start_of(event) >= *time_max) continue;
      if (time_min && epoch_of(time_text(event.value("start", json::object()))).value_or(0) < *time_min) continue;
      listed.push_back(event);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [&](const json& a, const json& b) { return start_of(a) < start_of(b); });
    std::size_t limit = query.contains("maxResults") ? std::stoul(query.at("maxResults")) : 250;
    // The same paging as in list(), but with a cap of its own.
    limit = std::max<std::size_t>(1, std::min(limit, instance_page_cap));
    const std::size_t offset = query.contains("pageToken") ? std::stoul(query.at("pageToken")) : 0;
    json page{{"kind", "calendar#events"}, {"items", json::array()}};
    for (std::size_t i = offset; i < listed.size() && i < offset + limit; ++i) page["items"].push_back(listed[i]);
    if (offset + limit < listed.size()) page["nextPageToken"] = std::to_string(offset + limit);
    return RestReply::json(page);
  }
};

// Seeds the primary calendar and registers the routes. The primary entry goes in first and the
// others are appended after it, which set_primary_id() relies on.
CalendarFake::CalendarFake(RestFake& rest, TokenCheck check) : rest_(rest), state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->base_url = rest.base_url();
  state_->calendars.push_back({{"id", state_->primary_id},
                               {"summary", state_->primary_id},
                               {"primary", true},
                               {"accessRole", "owner"}});
  state_->events[state_->primary_id];
  // Routes hold the state weakly, so a RestFake that outlives this object answers 503 instead of
  // touching freed state.
  const std::weak_ptr<State> weak = state_;
  // Wraps each handler with the steps all routes share: take hold of the state, check the token,
  // lock, then run.
  const auto guarded = [weak](auto handler) {
    return [weak, handler](const RestRequest& request) -> RestReply {
      // Keeps the state alive for the whole request. It is declared before the lock, so the mutex
      // is released before the state can be destroyed.
      const auto state = weak.lock();
      if (!state) return RestReply::google_error(503, "The fake is gone.");
      const std::string authorization = request.header("authorization");
      const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
      // Runs before the mutex is taken, so the check is not called under this fake's lock. With no
      // check given, any non-empty token passes.
      if (token.empty() || (state->check && !state->check(token))) {
        return RestReply::google_error(401, "Request had invalid authentication credentials.", "authError");
      }
      // Covers the whole handler, which must therefore work on State and not call the locking
      // methods of CalendarFake.
      std::lock_guard lock(state->mutex);
      return handler(*state, request);
    };
  };
  const std::string base = "/calendar/v3";

  rest_.route("GET", base + "/users/me/calendarList", guarded([](State& state, const RestRequest&) {
                return RestReply::json({{"kind", "calendar#calendarList"}, {"items", state.calendars}});
              }));
  rest_.route("GET", base + "/users/me/calendarList/{cid}", guarded([](State& state, const RestRequest& request) {
                const json* entry = state.calendar(request.params.at("cid"));
                return entry ? RestReply::json(*entry) : State::not_found();
              }));
  rest_.route("GET", base + "/colors", guarded([](State& state, const RestRequest&) {
                return RestReply::json({{"kind", "calendar#colors"},
                                        {"calendar", {{"1", {{"background", "#ac725e"}, {"foreground", "#1d1d1d"}}}}},
                                        {"event", state.palette}});
              }));
  // Unknown ids do not fail the request: each gets its own errors entry beside the others, in a
  // normal reply. A known id with an empty busy list is simply free.
  rest_.route("POST", base + "/freeBusy", guarded([](State& state, const RestRequest& request) {
                const json body = request.json();
                json calendars = json::object();
                for (const json& item : body.value("items", json::array())) {
                  const std::string id = item.value("id", "");
                  const auto it = state.busy.find(id);
                  if (it != state.busy.end()) {
                    calendars[id] = {{"busy", it->second}};
                  } else {
                    calendars[id] = {{"errors", json::array({{{"domain", "global"}, {"reason", "notFound"}}})}};
                  }
                }
                return RestReply::json({{"kind", "calendar#freeBusy"},
                                        {"timeMin", body.value("timeMin", "")},
                                        {"timeMax", body.value("timeMax", "")},
                                        {"calendars", calendars}});
              }));
  rest_.route("GET", base + "/calendars/{cid}", guarded([](State& state, const RestRequest& request) {
                const std::string cid = request.params.at("cid");
                // The primary calendar is described without its list entry, and its id is left out
                // when it is set to an empty string.
                if (cid == "primary") {
                  json out{{"kind", "calendar#calendar"}, {"summary", "Primary"}, {"timeZone", state.time_zone(cid)}};
                  if (!state.primary_id.empty()) out["id"] = state.primary_id;
                  return RestReply::json(out);
                }
                const json* entry = state.calendar(cid);
                return entry ? RestReply::json({{"id", cid},
                                                {"summary", entry->value("summary", "")},
                                                {"timeZone", state.time_zone(cid)}})
                             : State::not_found();
              }));
  rest_.route("GET", base + "/calendars/{cid}/events", guarded([](State& state, const RestRequest& request) {
                const std::string cid = request.params.at("cid");
                if (!state.readable(cid)) return State::not_found();
                return state.list(cid, request);
              }));
  rest_.route("GET", base + "/calendars/{cid}/events/{eid}", guarded([](State& state, const RestRequest& request) {
                if (!state.readable(request.params.at("cid"))) return State::not_found();
                const json* event = state.find_event(request.params.at("cid"), request.params.at("eid"));
                return event ? RestReply::json(*event) : State::not_found();
              }));
  rest_.route("GET", base + "/calendars/{cid}/events/{eid}/instances",
              guarded([](State& state, const RestRequest& request) {
                if (!state.readable(request.params.at("cid"))) return State::not_found();
                // The series itself must be stored. One that has no seeded instances gives an
                // empty list, not a 404.
                if (state.find_event(request.params.at("cid"), request.params.at("eid")) == nullptr) {
                  return State::not_found();
                }
                return state.instances(request.params.at("cid"), request.params.at("eid"), request);
              }));
  rest_.route("POST", base + "/calendars/{cid}/events", guarded([](State& state, const RestRequest& request) {
                const std::string cid = request.params.at("cid");
                if (!state.readable(cid)) return State::not_found();
                json event = request.json();
                if (!event.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "badRequest");
                // Replaces any id the client sent, and comes before settle(), which builds the
                // link and the UID from it.
                event["id"] = "evt-" + std::to_string(++state.counter);
                state.settle(event, nullptr, request);
                // Stored under the real id, so an event inserted through "primary" is also found
                // by the calendar's own address.
                state.events[state.resolve(cid)].push_back(event);
                return RestReply::json(event);
              }));
  // Makes the handler for PUT, which takes the body as the new event, and for PATCH, which merges
  // it into the stored one.
  const auto replace = [](bool merge) {
    return [merge](State& state, const RestRequest& request) {
      json* stored = state.find_event(request.params.at("cid"), request.params.at("eid"));
      if (stored == nullptr) return State::not_found();
      // Checked before the body is read, so a stale etag gets 412 whatever was sent.
      if (auto refused = State::unmet(*stored, request)) return *refused;
      // Works on a copy, so a refused body leaves the stored event as it was.
      json event = *stored;
      if (merge) {
        // A JSON merge patch: null removes a field, objects merge, and arrays are replaced whole,
        // so a patch to the attendees must list all of them.
        event.merge_patch(request.json());
      } else {
        event = request.json();
        if (!event.is_object()) return RestReply::google_error(400, "Invalid JSON payload.", "badRequest");
      }
      // The id in the path wins over one in the body, and is set before settle() uses it.
      event["id"] = request.params.at("eid");
      // Tells settle() that this is an update; it looks only at whether the pointer is null.
      const json previous = *stored;
      state.settle(event, &previous, request);
      *stored = event;
      return RestReply::json(event);
    };
  };
  rest_.route("PUT", base + "/calendars/{cid}/events/{eid}", guarded(replace(false)));
  rest_.route("PATCH", base + "/calendars/{cid}/events/{eid}", guarded(replace(true)));
  rest_.route("DELETE", base + "/calendars/{cid}/events/{eid}", guarded([](State& state, const RestRequest& request) {
                const std::string eid = request.params.at("eid");
                const json* stored = state.find_event(request.params.at("cid"), eid);
                if (stored == nullptr) return State::not_found();
                // Must come before the erase, which can leave the stored pointer dangling. An
                // event already deleted gets the 404 above.
                if (auto refused = State::unmet(*stored, request)) return *refused;
                // A series goes with its master.
                std::erase_if(state.events[state.resolve(request.params.at("cid"))], [&](const json& event) {
                  // Deleting a master also removes the events that name it as their series.
                  // Deleting a single instance matches its own id and leaves the rest of the
                  // series.
                  return event.value("id", "") == eid || event.value("recurringEventId", "") == eid;
                });
                return RestReply::empty(204);
              }));
}

CalendarFake::~CalendarFake() = default;

void CalendarFake::set_primary_id(std::string id) {
  std::lock_guard lock(state_->mutex);
  auto& primary = state_->calendars.front();
  // The events are moved out before their old key is erased, then put back under the new one. That
  // assignment replaces events already stored under the new id, so set it before adding any there.
  auto stored = std::move(state_->events[state_->primary_id]);
  state_->events.erase(state_->primary_id);
  state_->primary_id = std::move(id);
  primary["id"] = state_->primary_id;
  state_->events[state_->primary_id] = std::move(stored);
}

void CalendarFake::add_calendar(const std::string& id, const std::string& summary, const std::string& access_role,
                                const std::string& description) {
  std::lock_guard lock(state_->mutex);
  json entry{{"id", id}, {"summary", summary}, {"accessRole", access_role}};
  // Left out when empty, so the entry then has no description field.
  if (!description.empty()) entry["description"] = description;
  state_->calendars.push_back(std::move(entry));
  // Makes an empty event list if there is none, and leaves existing events alone.
  state_->events[id];
}

void CalendarFake::set_time_zone(const std::string& calendar_id, const std::string& zone) {
  std::lock_guard lock(state_->mutex);
  // "primary" is resolved at the time of the call, so the primary id should be set first.
  state_->time_zones[state_->resolve(calendar_id)] = zone;
}

void CalendarFake::set_unreadable(const std::string& calendar_id) {
  std::lock_guard lock(state_->mutex);
  state_->unreadable.insert(calendar_id);
}

// Stored exactly as given, without settle(): the payload must bring its own id to be found, and an
// etag if a client is to send one back. The calendar is not added to the list, so its events stay
// unreadable over the routes until add_calendar() is called.
void CalendarFake::add_event(const std::string& calendar_id, json payload) {
  std::lock_guard lock(state_->mutex);
  state_->events[state_->resolve(calendar_id)].push_back(std::move(payload));
}

// Replaces the slots for this address. An empty array makes it known and free, whereas an address
// never set is reported as notFound.
void CalendarFake::set_busy(const std::string& email, json busy) {
  std::lock_guard lock(state_->mutex);
  state_->busy[email] = std::move(busy);
}

// A low cap makes a client page through a short series, even if it asks for more; 0 works as 1.
void CalendarFake::set_instance_page_cap(std::size_t cap) {
  std::lock_guard lock(state_->mutex);
  state_->instance_page_cap = cap;
}

void CalendarFake::set_list_page_cap(std::size_t cap) {
  std::lock_guard lock(state_->mutex);
  state_->list_page_cap = cap;
}

// Replaces all event colours at once, in the shape default_palette() builds: an object keyed by
// colour id.
void CalendarFake::set_event_palette(json palette) {
  std::lock_guard lock(state_->mutex);
  state_->palette = std::move(palette);
}

// Takes no lock itself, because each method it calls does and the mutex is not recursive. The
// primary id comes first, so that zones and events given under "primary" land on the right
// calendar.
void CalendarFake::load_fixture(const json& fixture) {
  if (fixture.contains("primary_id")) set_primary_id(fixture.at("primary_id").get<std::string>());
  for (const auto& entry : fixture.value("calendars", json::array())) {
    // The id is required, and at() throws without it. The role falls back to "reader".
    add_calendar(entry.at("id").get<std::string>(), entry.value("summary", ""), entry.value("access_role", "reader"),
                 entry.value("description", ""));
  }
  for (const auto& id : fixture.value("unreadable", json::array())) set_unreadable(id.get<std::string>());
  const json zones = fixture.value("time_zones", json::object());
  for (const auto& [calendar_id, zone] : zones.items()) set_time_zone(calendar_id, zone.get<std::string>());
  // Held in locals: items() only refers to the object it iterates.
  const json events = fixture.value("events", json::object());
  for (const auto& [calendar_id, payloads] : events.items()) {
    for (const auto& payload : payloads) add_event(calendar_id, payload);
  }
  const json busy = fixture.value("busy", json::object());
  for (const auto& [email, slots] : busy.items()) set_busy(email, slots);
}

// A copy, so later writes do not change it. It throws when the event is missing; ask has_event()
// first where that is a normal outcome.
json CalendarFake::event(const std::string& calendar_id, const std::string& event_id) const {
  std::lock_guard lock(state_->mutex);
  const json* found = state_->find_event(calendar_id, event_id);
  if (found == nullptr) throw std::out_of_range("no event " + event_id);
  return *found;
}

bool CalendarFake::has_event(const std::string& calendar_id, const std::string& event_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->find_event(calendar_id, event_id) != nullptr;
}

std::vector<json> CalendarFake::events(const std::string& calendar_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->events.find(state_->resolve(calendar_id));
  // An unknown calendar and one without events both give an empty vector. The events come in
  // insertion order, cancelled ones included.
  return it == state_->events.end() ? std::vector<json>() : it->second;
}

}  // namespace corvane::fakes
