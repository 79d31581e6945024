// The rule conditions: each on records that satisfy and that fail it, the
// date arithmetic against an injected clock, writes that set what a presence
// condition excludes, and fail-closed reading of malformed inputs.
#include "corvane/policy/conditions.hpp"

#include <gtest/gtest.h>

namespace corvane::policy {
namespace {

using json = nlohmann::json;

// The domain of this address, corp.example, is what the attendee cases count as inside.
const std::string ME = "me@corp.example";

// 2025-07-15T12:00:00Z
const auto NOW = std::chrono::system_clock::time_point(
    std::chrono::sys_days{std::chrono::year{2025} / 7 / 15} + std::chrono::hours{12});

// A fetched record (or list of records) as the service returned it.
ReviewContext record(json raw, std::string connector = "calendar", json args = json::object(),
                     std::string my_email = ME) {
  // The Records form marks the data as fetched. The date conditions depend on that mark, so
  // leaving it out would make the positive date cases fail.
  return ReviewContext(std::move(connector), "tool", std::move(args), std::move(raw),
                       std::move(my_email), {}, RawDataForm::Records);
}

// A write's card mapping, built by the connector from the call's arguments.
ReviewContext mapping(json raw, std::string connector = "calendar") {
  // The data form is left at its default here, which is the one difference that matters from a
  // fetched record with equal fields.
  return ReviewContext(std::move(connector), "tool", json::object(), std::move(raw), ME);
}

// Holds neither data nor an own address, which is enough for conditions that look at the call's
// arguments.
ReviewContext args_only(json args) { return ReviewContext("test", "tool", std::move(args)); }

// A false expectation means the condition was evaluated and did not hold; an unknown name or a
// thrown error does not satisfy it.
struct Case {
  std::string name;
  std::string condition;
  json value;
  ReviewContext ctx;
  bool expected;
};

std::vector<Case> cases() {
  // A null value, used for conditions that take no value and for the case where a needed one is
  // absent.
  const json none;
  std::vector<Case> out;
  auto mail = [](const char* date) { return record(json{{"date", date}}, "gmail"); };
  out.push_back({"older 31 days", "older_than_days", 30, mail("Sat, 14 Jun 2025 12:00:00 +0000"), true});
  // The limit is inclusive: 15 June 12:00 is exactly 30 days before the clock's 15 July 12:00. One
  // second later, in the next case, the mail is still too young.
  out.push_back({"older exactly 30 days", "older_than_days", 30, mail("15 Jun 2025 12:00:00 +0000"), true});
  out.push_back({"older one second short", "older_than_days", 30, mail("15 Jun 2025 12:00:01 +0000"), false});
  out.push_back({"older yesterday", "older_than_days", 30, mail("Mon, 14 Jul 2025 12:00:00 +0000"), false});
  // 14:00 at +0200 is 12:00 UTC, so this is the same instant as the exact 30-day case. Ignoring
  // the offset would make the mail two hours too young.
  out.push_back({"older zone applied", "older_than_days", 30, mail("15 Jun 2025 14:00:00 +0200"), true});
  out.push_back({"older without zone is UTC", "older_than_days", 30, mail("15 Jun 2025 12:00:00"), true});
  // A whole number is accepted as number, text or float, since 30, "30" and 30.0 mean the same
  // limit. A fraction such as 2.5 is refused and not rounded.
  out.push_back({"older value as text", "older_than_days", "30", mail("1 Jun 2025 12:00:00 +0000"), true});
  out.push_back({"older value as whole float", "older_than_days", 30.0, mail("1 Jun 2025 12:00:00 +0000"), true});
  out.push_back({"older value abc", "older_than_days", "abc", mail("1 Jun 2025 12:00:00 +0000"), false});
  out.push_back({"older value zero", "older_than_days", 0, mail("1 Jun 2025 12:00:00 +0000"), false});
  // A limit of -1 day would put the cut-off in the future, where every past mail counts as old.
  // Zero and negative values therefore never hold.
  out.push_back({"older value negative", "older_than_days", -1, mail("1 Jul 2025 12:00:00 +0000"), false});
  out.push_back({"older value fractional", "older_than_days", 2.5, mail("1 Jun 2025 12:00:00 +0000"), false});
  out.push_back({"older value empty", "older_than_days", "", mail("1 Jun 2025 12:00:00 +0000"), false});
  out.push_back({"older value absent", "older_than_days", none, mail("1 Jun 2025 12:00:00 +0000"), false});
  out.push_back({"older no date", "older_than_days", 30, record(json{{"subject", "x"}}, "gmail"), false});
  out.push_back({"older unparsable date", "older_than_days", 30, mail("last month"), false});
  // Old enough if read leniently, but no RFC 5322 date-time.
  for (const char* date : {"1/2/2020", "foo 1 Jan 2020 bar", "1 Jan 2020 10:00:00 +9999", "1 Jan 2020 10:00:00 XYZ",
                           "Mon, 1 Jan 2020 10:00:00 +0000"}) {
    // These dates fail on the slashes, on words around the date, on an impossible offset, on an
    // unknown zone name and on a wrong weekday, as 1 January 2020 was a Wednesday. Guessing at any
    // of them would let an unclear date satisfy the condition.
    out.push_back({std::string("older not RFC 5322: ") + date, "older_than_days", 30, mail(date), false});
  }
  // The standard still defines EST as -0500, and the weekday matches the date, so this one is
  // read.
  out.push_back({"older obsolete zone name", "older_than_days", 30, mail("Wed, 1 Jan 2020 10:00:00 EST"), true});

  auto event = [](json fields) { return record(std::move(fields), "calendar"); };
  auto starts = [&event](const char* t) { return event(json{{"start_time", t}}); };
  out.push_back({"within in three hours", "within_days", 7, starts("2025-07-15T15:00:00Z"), true});
  // 14:00 at +02:00 is 12:00 UTC, exactly seven days ahead, and the end of the window is included.
  out.push_back({"within in exactly seven days", "within_days", 7, starts("2025-07-22T14:00:00+02:00"), true});
  out.push_back({"within in ten days", "within_days", 7, starts("2025-07-25T12:00:00Z"), false});
  out.push_back({"within started an hour ago", "within_days", 7, starts("2025-07-15T11:00:00Z"), false});
  // An all-day event counts from midnight UTC. 23 July is 7.5 days ahead and still holds for a
  // limit of 7, while 24 July at 8.5 days does not.
  out.push_back({"within all-day in 7.5 days", "within_days", 7, starts("2025-07-23"), true});
  out.push_back({"within all-day in 8.5 days", "within_days", 7, starts("2025-07-24"), false});
  // Today's midnight lies twelve hours behind the clock, so the event counts as started and falls
  // outside the window like any other past start.
  out.push_back({"within all-day today is past midnight", "within_days", 7, starts("2025-07-15"), false});
  out.push_back({"within no zone is UTC", "within_days", 1, starts("2025-07-16T12:00:00"), true});
  // Zero is refused as a limit even for an event just three hours ahead.
  out.push_back({"within value zero", "within_days", 0, starts("2025-07-15T15:00:00Z"), false});
  out.push_back({"within value abc", "within_days", "abc", starts("2025-07-15T15:00:00Z"), false});
  out.push_back({"within no start", "within_days", 7, event(json{{"title", "x"}}), false});
  out.push_back({"within unparsable", "within_days", 7, starts("next Tuesday"), false});
  // A write's mapping carries the times the assistant asked for, which are
  // no fetched record's attributes: the date conditions never hold on it.
  const json create = {{"title", "x"}, {"start_time", "2025-07-16T09:00:00Z"},
                       {"end_time", "2025-07-14T10:00:00Z"}, {"date", "1 Jan 2020 00:00:00 +0000"},
                       {"attendees", {"stranger@evil.com"}}};
  // The next six cases come in pairs with equal fields. The start is 21 hours ahead, the end is a
  // day past and the date is from 2020, so each condition would hold by its values, and the form
  // of the data alone decides.
  out.push_back({"within create mapping", "within_days", 7, mapping(create), false});
  out.push_back({"within same fields fetched", "within_days", 7, record(create), true});
  out.push_back({"past update mapping", "past_only", none, mapping(create), false});
  out.push_back({"past same fields fetched", "past_only", none, record(create), true});
  out.push_back({"older write mapping", "older_than_days", 30, mapping(create), false});
  out.push_back({"older same fields fetched", "older_than_days", 30, record(create), true});
  // A list has no single start time, so the condition fails even though its one record would
  // satisfy it.
  out.push_back({"within list of records", "within_days", 7, record(json::array({create})), false});
  // attendees stays a key of a mapping: the stranger is seen.
  out.push_back({"attendees create mapping", "no_external_attendees", none, mapping(create), false});

  auto ends = [&event](const char* t) { return event(json{{"end_time", t}}); };
  out.push_back({"past ended a second ago", "past_only", none, ends("2025-07-15T11:59:59Z"), true});
  out.push_back({"past all-day yesterday", "past_only", none, ends("2025-07-14"), true});
  // The end must lie strictly before the clock; an event ending at this very second is not past
  // yet.
  out.push_back({"past ends now", "past_only", none, ends("2025-07-15T12:00:00Z"), false});
  // 14:00 at +01:00 is 13:00 UTC, an hour ahead of the clock.
  out.push_back({"past in future", "past_only", none, ends("2025-07-15T14:00:00+01:00"), false});
  out.push_back({"past no end", "past_only", none, event(json::object()), false});
  out.push_back({"past unparsable", "past_only", none, ends("yesterday"), false});

  // The field that shows an attachment depends on the connector: "attachments" for Gmail, "files"
  // for Slack and "media_type" for Telegram.
  out.push_back({"attachments gmail empty", "no_attachments", none, record(json{{"attachments", json::array()}}, "gmail"), true});
  out.push_back({"attachments gmail present", "no_attachments", none,
                 record(json{{"attachments", {{{"filename", "a.pdf"}}}}}, "gmail"), false});
  // A draft's own attachments count as well, since this condition may read a write's mapping.
  out.push_back({"attachments gmail draft", "no_attachments", none,
                 mapping(json{{"to", "a@b.com"}, {"attachments", {{{"path", "/tmp/a.pdf"}}}}}, "gmail"), false});
  out.push_back({"attachments slack none", "no_attachments", none,
                 record(json::array({{{"files", json::array()}}, {{"text", "x"}}}), "slack"), true});
  // A list of messages holds only if none of them has a file; one is enough to fail it. A message
  // without the field counts as having none.
  out.push_back({"attachments slack one file", "no_attachments", none,
                 record(json::array({{{"files", json::array()}}, {{"files", {{{"id", "F1"}}}}}}), "slack"), false});
  // An empty list contains no attachment, so the condition holds.
  out.push_back({"attachments slack empty list", "no_attachments", none, record(json::array(), "slack"), true});
  out.push_back({"attachments telegram text", "no_attachments", none,
                 record(json::array({{{"media_type", ""}}}), "telegram"), true});
  out.push_back({"attachments telegram photo", "no_attachments", none,
                 record(json::array({{{"media_type", "photo"}}}), "telegram"), false});
  // Drive has no attachment field to look at, and what cannot be determined is not taken as
  // "none".
  out.push_back({"attachments drive never", "no_attachments", none, record(json{{"id", "F1"}}, "drive"), false});

  auto invited = [](json attendees, json args = json::object(), std::string my_email = ME) {
    return record(json{{"attendees", std::move(attendees)}}, "calendar", std::move(args),
                  std::move(my_email));
  };
  // Subdomains of the own domain count as inside, and letter case is ignored.
  out.push_back({"attendees inside and subdomain", "no_external_attendees", none,
                 invited({{{"email", "a@corp.example"}}, {{"email", "B@Sub.Corp.Example"}}}), true});
  out.push_back({"attendees as address texts", "no_external_attendees", none,
                 invited({"a@corp.example", "Bee <b@corp.example>"}), true});
  // "notcorp.example" ends in the same letters as "corp.example". A plain suffix comparison would
  // accept it, so the match has to begin at a domain boundary.
  out.push_back({"attendees same letters", "no_external_attendees", none, invited({"x@notcorp.example"}), false});
  // Reading from the last at sign would give the own domain, from the first one a foreign address.
  // An ambiguous address like this is counted as outside, in the record and in the call's
  // arguments alike.
  out.push_back({"attendees two at signs", "no_external_attendees", none,
                 invited({"a@corp.example", "x@evil.com@corp.example"}), false});
  out.push_back({"attendees two at signs in the create call", "no_external_attendees", none,
                 invited(json::array(), json{{"attendees", "x@evil.com@corp.example"}}), false});
  out.push_back({"attendees outside", "no_external_attendees", none,
                 invited({{{"email", "a@corp.example"}}, {{"email", "x@other.com"}}}), false});
  // No attendees at all, whether the key is missing or the list is empty, means nobody from
  // outside is invited.
  out.push_back({"attendees none", "no_external_attendees", none, record(json{{"title", "x"}}), true});
  out.push_back({"attendees empty", "no_external_attendees", none, invited(json::array()), true});
  // An attendee whose address is unknown cannot be shown to be inside, so the condition fails.
  out.push_back({"attendees without address", "no_external_attendees", none, invited({{{"display_name", "Room"}}}), false});
  out.push_back({"attendees own domain case", "no_external_attendees", none,
                 invited({"a@corp.example"}, json::object(), "Me@CORP.example"), true});
  // Without an own address there is no domain to compare with, and even a colleague cannot be
  // recognised.
  out.push_back({"attendees no own domain", "no_external_attendees", none, invited({"a@corp.example"}, json::object(), ""), false});
  // Attendees of the call are checked together with those of the record. Here the record alone
  // would pass, and the outsider appears just in the comma-separated argument.
  out.push_back({"attendees added by the create call", "no_external_attendees", none,
                 invited({"a@corp.example"}, json{{"attendees", "a@corp.example, x@other.com"}}), false});
  out.push_back({"attendees create call inside", "no_external_attendees", none,
                 invited({"a@corp.example"}, json{{"attendees", "a@corp.example, b@corp.example"}}), true});

  // Empty links count as no link.
  out.push_back({"link none", "no_conferencing_link", none, event(json{{"conference_link", ""}, {"hangout_link", ""}}), true});
  out.push_back({"link conference", "no_conferencing_link", none, event(json{{"conference_link", "https://meet/x"}}), false});
  out.push_back({"link hangout", "no_conferencing_link", none, event(json{{"hangout_link", "https://meet/y"}}), false});
  // Presence tests also read what a write's mapping sets: stricter only.
  out.push_back({"link create mapping", "no_conferencing_link", none,
                 mapping(json{{"title", "x"}, {"attendees", json::array()}, {"add_google_meet", false}}), true});
  out.push_back({"link create adds Meet", "no_conferencing_link", none,
                 mapping(json{{"title", "x"}, {"add_google_meet", true}}), false});
  // The fetched event has no link yet, but the call would add one, so the arguments have to be
  // read too.
  out.push_back({"link argument adds Meet", "no_conferencing_link", none,
                 record(json{{"title", "x"}}, "calendar", json{{"add_google_meet", true}}), false});

  auto visible = [&event](json v) { return event(json{{"visibility", std::move(v)}}); };
  out.push_back({"visibility default", "not_private", none, visible("default"), true});
  out.push_back({"visibility public", "not_private", none, visible("public"), true});
  // A missing or empty visibility is treated like the default one and does not count as private.
  out.push_back({"visibility missing", "not_private", none, event(json{{"title", "x"}}), true});
  out.push_back({"visibility empty", "not_private", none, visible(""), true});
  out.push_back({"visibility private", "not_private", none, visible("private"), false});
  // Letter case must not matter here, or "Private" would pass as not private.
  out.push_back({"visibility Private", "not_private", none, visible("Private"), false});
  out.push_back({"visibility confidential", "not_private", none, visible("confidential"), false});
  // The stored event is not private, but the write makes it so, and the stricter of the two
  // decides.
  out.push_back({"visibility set private by the write", "not_private", none,
                 record(json{{"visibility", "default"}}, "calendar", json{{"visibility", "private"}}), false});
  out.push_back({"visibility private create mapping", "not_private", none,
                 mapping(json{{"title", "x"}, {"attendees", json::array()}, {"visibility", "private"}}), false});

  out.push_back({"shared false", "not_shared_drive", none, record(json{{"file", {{"shared", false}}}}, "drive"), true});
  // A readable file entry without "shared" counts as not shared, in contrast to the unreadable
  // entries further down.
  out.push_back({"shared missing", "not_shared_drive", none, record(json{{"file", {{"id", "F1"}}}}, "drive"), true});
  out.push_back({"shared true", "not_shared_drive", none, record(json{{"file", {{"shared", true}}}}, "drive"), false});
  // The flag is also found when the record is the file itself and not wrapped in "file".
  out.push_back({"shared true bare file", "not_shared_drive", none, record(json{{"shared", true}}, "drive"), false});
  // When "file" is present but no mapping, the flag cannot be read. That must fail, because
  // treating it as a missing flag would let the condition hold.
  for (const json& wrong : {json(1.5), json("F1"), json::array({json::object()})}) {
    out.push_back({"shared unreadable file entry " + wrong.dump(), "not_shared_drive", none,
                   record(json{{"file", wrong}}, "drive"), false});
  }

  out.push_back({"contact no change", "no_contact_info_change", none, args_only({{"label_name", "x"}}), true});
  // Arguments that are given but empty count as no change, whether as an empty list or as empty
  // text.
  out.push_back({"contact empty values", "no_contact_info_change", none, args_only({{"emails", json::array()}, {"phones", ""}}), true});
  out.push_back({"contact emails", "no_contact_info_change", none, args_only({{"emails", {"a@b.com"}}}), false});
  out.push_back({"contact phones", "no_contact_info_change", none, args_only({{"phones", "+1 555 0100"}}), false});

  out.push_back({"thread given", "in_existing_thread", none, args_only({{"thread_ts", "1712345678.000100"}}), true});
  // An empty thread id is treated like a missing one, as it names no thread.
  out.push_back({"thread empty", "in_existing_thread", none, args_only({{"thread_ts", ""}}), false});
  out.push_back({"thread missing", "in_existing_thread", none, args_only({{"channel_id", "C1"}}), false});
  return out;
}

TEST(Condition, EveryConditionHoldsAndFails) {
  ManualClock clock(1000.0, NOW);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto result = check_condition(c.condition, c.value, c.ctx, clock);
    // Comparing the status and not just a boolean tells a proper negative from an error or an
    // unknown name, and the error text is printed when they differ.
    EXPECT_EQ(result.status, c.expected ? CheckStatus::Holds : CheckStatus::Fails) << result.error;
    // The boolean shortcut must agree with the full check on every case.
    EXPECT_EQ(condition_holds(c.condition, c.value, c.ctx, clock), c.expected);
  }
}

TEST(Condition, DateConditionsFollowTheClock) {
  auto ctx = record(json{{"start_time", "2025-07-20T12:00:00Z"}, {"end_time", "2025-07-20T13:00:00Z"}});
  ManualClock clock(1000.0, NOW);
  EXPECT_TRUE(condition_holds("within_days", 7, ctx, clock));
  EXPECT_FALSE(condition_holds("past_only", nullptr, ctx, clock));
  // Six days in seconds move the clock to 21 July 12:00. The event started a day earlier and ended
  // 23 hours earlier, so both answers flip for the same unchanged context.
  clock.advance(6 * 86400.0);
  EXPECT_FALSE(condition_holds("within_days", 7, ctx, clock));  // started a day ago
  EXPECT_TRUE(condition_holds("past_only", nullptr, ctx, clock));
  // Without a clock the system clock is used: an event in 1990 is past.
  EXPECT_TRUE(condition_holds("past_only", nullptr, record(json{{"end_time", "1990-01-01"}})));
}

TEST(Condition, TableAndOldNames) {
  struct Row {
    const char* name;
    ResolvesFrom from;
    std::vector<std::string_view> replaces;
  };
  // Short names for where a condition takes its facts from, the fetched data or the call's
  // arguments.
  const auto F = ResolvesFrom::Fetched, A = ResolvesFrom::Args;
  const Row rows[] = {
      {"older_than_days", F, {"age_threshold_days"}},
      {"within_days", F, {"time_window_days"}},
      {"past_only", F, {"past_event"}},
      {"no_attachments", F, {"no_attachments", "no_file_attachments", "no_media_attachments"}},
      {"no_external_attendees", F, {"no_external_attendees"}},
      {"no_conferencing_link", F, {"no_conferencing_link"}},
      {"not_private", F, {"non_private_event"}},
      {"not_shared_drive", F, {"shared_drive_exclusion"}},
      {"no_contact_info_change", A, {"no_contact_info_change"}},
      {"in_existing_thread", A, {"reply_in_existing_thread"}},
  };
  // The rows are matched by position, so the count has to agree before any selector is indexed.
  ASSERT_EQ(CONDITION_SELECTORS().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto& selector = CONDITION_SELECTORS()[i];
    EXPECT_EQ(selector.name, rows[i].name);
    EXPECT_EQ(selector.resolves_from, rows[i].from);
    EXPECT_EQ(std::vector<std::string_view>(selector.replaces.begin(), selector.replaces.end()),
              rows[i].replaces);
    // Comparing addresses shows that the lookup returns the table's own entry and not an equal one
    // from elsewhere.
    EXPECT_EQ(find_condition(rows[i].name), &selector);
    for (auto old_name : rows[i].replaces) EXPECT_EQ(condition_for_predicate(old_name), &selector);
  }
  // Three old attachment names lead to the same condition, so old rules for mail, files and media
  // end up alike.
  EXPECT_EQ(condition_for_predicate("no_file_attachments")->name, "no_attachments");
  EXPECT_EQ(condition_for_predicate("approved_folder"), nullptr);
  // Names are matched whole; the beginning of a name finds nothing.
  EXPECT_EQ(find_condition("older_than"), nullptr);
}

TEST(Condition, UnknownConditionIsReportedAsUnknown) {
  auto result = check_condition("not_secret", nullptr, args_only({}));
  // An unknown name has its own status so that a caller can report it, while the boolean form
  // below simply treats it as not holding.
  EXPECT_EQ(result.status, CheckStatus::Unknown);
  EXPECT_FALSE(condition_holds("not_secret", nullptr, args_only({})));
}

// Every field and argument a condition reads, set to one wrong type, for
// every connector with an attachment field.
std::vector<ReviewContext> malformed_contexts() {
  const char* keys[] = {"date", "start_time", "end_time", "attachments", "files", "media_type",
                        "attendees", "conference_link", "hangout_link", "add_google_meet",
                        "visibility", "shared", "emails", "phones", "thread_ts"};
  std::vector<ReviewContext> out;
  // Each connector gets eight contexts with wrongly typed fields and four whose data is no usable
  // record, sixty in all. The connector varies because it decides which attachment field is read.
  for (const char* connector : {"gmail", "slack", "telegram", "calendar", "drive"}) {
    for (const json& wrong : {json(1.5), json::array({json::object()}), json{{"k", "v"}},
                              json::array({json::array({"x"})})}) {
      // All fields are wrong at the same time, and the same mapping serves as data and as
      // arguments, so each condition meets the bad type wherever it looks.
      json fields = json::object();
      for (const char* key : keys) fields[key] = wrong;
      out.push_back(record(fields, connector, fields));
      out.push_back(record(json::array({fields}), connector, fields));
    }
    for (const json& raw : {json(5), json("text"), json(true), json::array({5, "x"})}) {
      // Here the data itself is no mapping. The two arguments are wrongly typed as well, so the
      // conditions that read arguments have nothing usable either.
      out.push_back(record(raw, connector, json{{"emails", 1.5}, {"thread_ts", 7}}));
    }
  }
  return out;
}

TEST(Condition, MalformedInputsFailClosedWithoutThrowing) {
  ManualClock clock(1000.0, NOW);
  auto contexts = malformed_contexts();
  // Runs each condition against each context with five values, some usable and some not. With ten
  // conditions and sixty contexts that makes 3000 checks, so the trace names all three parts.
  for (const auto& condition : CONDITION_SELECTORS()) {
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      for (const json& value : {json(30), json("7"), json(nullptr), json::array({30}), json{{"d", 1}}}) {
        SCOPED_TRACE(std::string(condition.name) + " context " + std::to_string(i) + " value " + value.dump());
        auto result = condition.check(value, contexts[i], clock);
        // The status must be Fails and not Error: an Error would mean that the condition threw on
        // bad input instead of handling it.
        EXPECT_EQ(result.status, CheckStatus::Fails) << result.error;
      }
    }
  }
}

TEST(Condition, GuardedCheckReportsAThrowingTest) {
  // C++ has no arrays of length zero, so one unused element gives the empty span below something
  // to point at. It is static so that the storage outlives any use of the selector.
  static constexpr std::string_view none[] = {""};
  ConditionSelector throwing{"t", ResolvesFrom::Args,
                             [](const json&, const ReviewContext&, const Clock&) -> bool {
                               // The check has to catch this and turn it into a result, so that
                               // one throwing condition does not end the evaluation of a rule.
                               throw std::invalid_argument("bad value");
                             },
                             std::span<const std::string_view>(none, 0)};
  ManualClock clock;
  auto result = throwing.check(nullptr, args_only({}), clock);
  EXPECT_EQ(result.status, CheckStatus::Error);
  // The exception's own text is passed on, which leaves the caller something to log.
  EXPECT_EQ(result.error, "bad value");
}

}  // namespace
}  // namespace corvane::policy
