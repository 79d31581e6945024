// The mapping of TDLib's objects onto Telegram records: media words, bare
// ids and display names.
#include "corvane/connectors/telegram/telegram_records.hpp"

#include <gtest/gtest.h>

namespace corvane::connectors::telegram {
namespace {

using nlohmann::json;

// Wraps a media object the way TDLib nests it: document("messageAudio", "audio", X) gives
// {"@type": "messageAudio", "audio": X}. The member is a separate argument because it does not
// follow from the type by one spelling rule: "messageVoiceNote" goes with "voice_note", but
// "messageDocument" with "document".
json document(const char* type, const char* member, json object) { return {{"@type", type}, {member, object}}; }

TEST(TelegramRecords, ClassifiesMediaByTheDocumentRules) {
  struct Case {
    std::string name;
    json content;
    std::string type;
    std::string file_name;
  };
  // Two kinds of nothing are kept apart: a text and a content without "@type" expect an empty
  // type, while an unlisted kind such as "messageDice" expects "media". The "Audio/X-WAV" row
  // expects "audio" for a messageDocument, so the MIME type outranks the document kind and its
  // letter case must not count.
  const std::vector<Case> cases = {
      {"text", {{"@type", "messageText"}}, "", ""},
      {"no content", json::object(), "", ""},
      {"photo", {{"@type", "messagePhoto"}, {"photo", json::object()}}, "photo", ""},
      {"voice note", document("messageVoiceNote", "voice_note", {{"mime_type", "audio/ogg"}}), "audio", ""},
      {"voice note naming its file",
       document("messageVoiceNote", "voice_note", {{"mime_type", "audio/ogg"}, {"file_name", "memo.ogg"}}), "audio",
       "memo.ogg"},
      {"audio file", document("messageAudio", "audio", {{"mime_type", "audio/mpeg"}, {"file_name", "song.mp3"}}),
       "audio", "song.mp3"},
      {"video", document("messageVideo", "video", {{"mime_type", "video/mp4"}, {"file_name", "clip.mp4"}}), "video",
       "clip.mp4"},
      {"video note without a MIME type", document("messageVideoNote", "video_note", json::object()), "video", ""},
      {"document", document("messageDocument", "document", {{"mime_type", "application/pdf"}, {"file_name", "a.pdf"}}),
       "document", "a.pdf"},
      {"document holding audio", document("messageDocument", "document", {{"mime_type", "Audio/X-WAV"}}), "audio", ""},
      {"location", {{"@type", "messageLocation"}}, "location", ""},
      {"venue", {{"@type", "messageVenue"}}, "location", ""},
      {"poll", {{"@type", "messagePoll"}}, "poll", ""},
      {"contact", {{"@type", "messageContact"}}, "contact", ""},
      {"sticker", {{"@type", "messageSticker"}}, "sticker", ""},
      {"a kind the table does not know", {{"@type", "messageDice"}}, "media", ""},
  };
  for (const auto& c : cases) {
    // The row's name goes into each failure message; the expectations do not stop the loop, so one
    // run reports all rows that fail.
    SCOPED_TRACE(c.name);
    const MediaInfo info = classify_media(c.content);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.file_name, c.file_name);
  }
}

TEST(TelegramRecords, BareIdsAndTheirTdlibForms) {
  struct Case {
    std::int64_t td_id;
    std::int64_t bare;
  };
  // A basic group loses its sign, -2001 to 2001. A channel also loses the offset TDLib adds:
  // 1000000003001 - 1000000000000 = 3001. Zero has to come through unchanged.
  for (const auto& c : std::vector<Case>{{1002, 1002}, {-2001, 2001}, {-1000000003001, 3001}, {0, 0}}) {
    SCOPED_TRACE(c.td_id);
    EXPECT_EQ(bare_chat_id(c.td_id), c.bare);
  }
  // The way back is ambiguous, as a bare id does not tell its kind of chat, so all three forms
  // come back. Their positions are fixed: user, basic group, then channel as -(1000000000000 +
  // 3002).
  const auto forms = td_chat_id_forms(3002);
  EXPECT_EQ(forms[0], 3002);
  EXPECT_EQ(forms[1], -3002);
  EXPECT_EQ(forms[2], -1000000003002);
}

TEST(TelegramRecords, NamesWithoutStrayBlanks) {
  // An empty half of the name must not leave a leading or trailing space.
  EXPECT_EQ(full_name({{"first_name", "Grace"}, {"last_name", ""}}), "Grace");
  EXPECT_EQ(full_name({{"first_name", ""}, {"last_name", "Hopper"}}), "Hopper");
  EXPECT_EQ(full_name(json::object()), "");
  EXPECT_EQ(display_with_username({{"first_name", "Ada"},
                                   {"last_name", "Lovelace"},
                                   {"usernames", {{"active_usernames", {"ada"}}}}}),
            "Ada Lovelace (@ada)");
  // A photo carries its words in "caption", not in a text of its own.
  EXPECT_EQ(message_text({{"@type", "messagePhoto"}, {"caption", {{"text", "Look"}}}}), "Look");
  // 1700000000 is 22:13:20 UTC on that day, so 60 seconds more gives 22:14:20. Zero stands for no
  // date and must not turn into 1970.
  EXPECT_EQ(iso_date(1700000060), "2023-11-14T22:14:20+00:00");
  EXPECT_EQ(iso_date(0), "");
}

}  // namespace
}  // namespace corvane::connectors::telegram
