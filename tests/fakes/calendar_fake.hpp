// Calendar v3 on a RestFake over calendars and events seeded from C++:
// calendars.get, the calendar list, colours, events list (time window,
// event types, text query), get, instances (of the seeded instances),
// insert, update, patch and delete (refused with 412 when an If-Match names
// another etag), and the free/busy query. Event listings page by maxResults. Inserts and updates that ask for a Meet conference (with
// conferenceDataVersion=1) get one. Every route checks the bearer token like
// the other Google fakes; failures are injected and requests inspected
// through the RestFake.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class CalendarFake {
 public:
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the routes to `rest`, which must outlive this fake. The primary
  // calendar ("me@example.com", reachable as "primary") exists from the start.
  explicit CalendarFake(RestFake& rest, TokenCheck check = {});
  ~CalendarFake();
  CalendarFake(const CalendarFake&) = delete;
  CalendarFake& operator=(const CalendarFake&) = delete;

  // The primary calendar's id; empty: calendars.get answers without an id.
  void set_primary_id(std::string id);
  void add_calendar(const std::string& id, const std::string& summary, const std::string& access_role = "reader",
                    const std::string& description = "");
  // The IANA zone calendars.get names for a calendar (default "UTC").
  void set_time_zone(const std::string& calendar_id, const std::string& zone);
  // Events of this calendar answer 404, as for a colleague's private one.
  void set_unreadable(const std::string& calendar_id);
  // Stores an event payload as is (it must hold an "id").
  void add_event(const std::string& calendar_id, nlohmann::json payload);
  // Busy periods ([{start, end}]) the free/busy query reports for an address;
  // addresses without any are answered with a notFound error only.
  void set_busy(const std::string& email, nlohmann::json busy);
  // The most instances one instances page holds (default 2500), so a test
  // can make the client follow page tokens.
  void set_instance_page_cap(std::size_t cap);
  // The same for the events listing.
  void set_list_page_cap(std::size_t cap);
  // Replaces the event palette of the colours resource.
  void set_event_palette(nlohmann::json palette);

  // Seeds from {"primary_id", "time_zones": {calendar id: zone},
  // "calendars": [{"id", "summary", "access_role", "description"}],
  // "unreadable": [calendar id], "events": {calendar id: [payload]}, "busy":
  // {address: [{start, end}]}}; every key optional.
  void load_fixture(const nlohmann::json& fixture);

  // The stored payload (throws std::out_of_range when unknown).
  nlohmann::json event(const std::string& calendar_id, const std::string& event_id) const;
  bool has_event(const std::string& calendar_id, const std::string& event_id) const;
  std::vector<nlohmann::json> events(const std::string& calendar_id) const;

  RestFake& rest() { return rest_; }

 private:
  struct State;
  RestFake& rest_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
