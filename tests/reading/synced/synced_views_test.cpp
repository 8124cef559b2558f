// The list rows, the message view and the thread view over mail that the
// program synchronised from Dovecot (the corpora, and a long thread made
// here), asked for through the program's server with a real bearer token.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "ktlpgp/ktlpgp.h"
#include "models/keys/pgp_key.h"
#include "models/reading/detail_views.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "reading/synced/synced_world.h"
#include "support/kit/wait.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using reading_synced::Corpus;
using reading_synced::Mailbox;

class SyncedViews : public reading_synced::SyncedWorld {
 protected:
  std::string ListPath(const models::EmailFolder& folder, const std::string& query = "page=1&limit=50") {
    return "/api/folders/" + folder.Identifier + "/conversations?" + query;
  }
  // The message view of a Message-ID's copy.
  json Message(const Mailbox& box, const std::string& messageId, const std::string& query = "") {
    const json body = Get(box, "/api/emails/" + Copy(box, messageId).Identifier + query);
    return body.is_object() ? body["email"] : json();
  }
  // The conversation row with this subject on the folder's first page.
  static json RowBySubject(const json& page, const std::string& subject) {
    for (const auto& row : page["conversations"])
      if (row["subject"] == subject) return row;
    ADD_FAILURE() << "no row \"" << subject << "\" in " << page.dump().substr(0, 2000);
    return json::object();
  }
};

// The corpora as two readers hold them (the same Message-IDs in both
// accounts): one row per thread, decoded subjects, previews stripped of
// markup, the fixed text of encrypted mail, and the views of single
// messages with their own attachments only and inline images on the
// download route.
TEST_F(SyncedViews, RowsAndMessageViewsOfTheSyncedCorpora) {
  // hostile/ holds more than the cid message: a folder of that one alone.
  const fs::path cid = Scratch("cid");
  fs::copy_file(Corpus("hostile") / "cid.eml", cid / "cid.eml");
  const Mailbox me = Connect("reader", reading_synced::kReader);
  const Mailbox other = Connect("other", reading_synced::kOther);
  const auto folder = LoadAndSync(me, "Corpora", {Corpus("basic"), Corpus("pgp-mime"), cid});
  LoadAndSync(other, "Corpora", {Corpus("basic"), Corpus("pgp-mime"), cid});

  const json page = Get(me, ListPath(folder));
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["conversations"].size(), 14u) << page.dump().substr(0, 3000);
  for (const auto& row : page["conversations"]) {
    SCOPED_TRACE(row.value("subject", "?"));
    EXPECT_TRUE(row["conversation_id"].is_string());
    EXPECT_TRUE(row["id"].is_number_integer());
    for (const char* key : {"num_messages", "has_attachments", "num_messages_trashed", "is_locked", "has_uid"})
      EXPECT_TRUE(row[key].is_number_integer()) << key;
    EXPECT_EQ(row["num_messages"], 1);
    EXPECT_EQ(row["has_uid"], 1);
    const std::string preview = row.value("inline_content", "");
    EXPECT_EQ(preview.find('<'), std::string::npos) << preview;
  }
  struct RowCase {
    std::string subject, previewHas, previewLacks;
  };
  const std::vector<RowCase> rows = {
      {"Lunch on Friday?", "are you free for lunch on Friday?", ""},
      {"Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen", "", "=?"},
      {"Newsletter: October", "", "script"},
      {"Quarterly figures (encrypted)", "", "figures for the third quarter"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.subject);
    const json row = RowBySubject(page, c.subject);
    const std::string preview = row.value("inline_content", "");
    if (!c.previewHas.empty()) {
      EXPECT_NE(preview.find(c.previewHas), std::string::npos) << preview;
    }
    if (!c.previewLacks.empty()) {
      EXPECT_EQ(preview.find(c.previewLacks), std::string::npos) << preview;
    }
  }

  // The message views.
  json v = Message(me, "basic-att@example.org");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["attachments"].size(), 3u) << "the other reader's copies of the same message are not mine: "
                                         << v["attachments"].dump();
  EXPECT_EQ(v["has_attachment"], 1);
  for (const auto& a : v["attachments"]) EXPECT_GT(a["filesize"].get<int64_t>(), 0) << a.dump();

  for (const char* messageId : {"hostile-cid@example.net", "basic-inline@example.org"}) {
    SCOPED_TRACE(messageId);
    v = Message(me, messageId);
    const std::string body = v.value("detailed_content", "");
    ASSERT_FALSE(v["attachments"].empty()) << v.dump().substr(0, 2000);
    bool linked = false;
    for (const auto& a : v["attachments"])
      linked = linked || body.find("/attachment/download/" + std::to_string(a["id"].get<int64_t>())) != std::string::npos;
    EXPECT_TRUE(linked) << body;
    EXPECT_EQ(body.find("src=\"cid:"), std::string::npos) << body;
  }

  v = Message(me, "basic-html@example.org");
  EXPECT_EQ(v.value("detailed_content", "").find("<script"), std::string::npos);
  EXPECT_NE(v.value("detailed_content", ""), "");

  // Reply addresses of a received message: its sender; nobody else was on it
  // but this account's own address.
  v = Message(me, "basic-plain@example.org");
  EXPECT_EQ(v["reply_to"], "ann@example.org");
  EXPECT_EQ(v["from_email"], "ann@example.org");
  EXPECT_NE(v.value("detailed_content", "").find("lunch on Friday"), std::string::npos);

  // My copy through the other reader: missing.
  EXPECT_EQ(env().Call("GET", "/api/emails/" + Copy(me, "basic-plain@example.org").Identifier, other.user).status, 404);
}

// A copy the header pass stored alone gets its body from Dovecot when the
// message view opens it.
TEST_F(SyncedViews, HeaderOnlyCopyIsCompletedFromTheServerWhenOpened) {
  const fs::path one = Scratch("plain");
  fs::copy_file(Corpus("basic") / "plain.eml", one / "plain.eml");
  const Mailbox me = Connect("pending", reading_synced::kReader);
  LoadAndSync(me, "HeadersOnly", {one}, true);
  ASSERT_EQ(Copy(me, "basic-plain@example.org").IsDownloaded, 0);

  const json v = Message(me, "basic-plain@example.org");
  EXPECT_NE(v.value("detailed_content", "").find("lunch on Friday"), std::string::npos) << v.dump().substr(0, 2000);
  EXPECT_EQ(Copy(me, "basic-plain@example.org").IsDownloaded, 1);
}

// A PGP/MIME message to Bob (the corpus key) as synchronised: without a
// key, with a wrong and with the right passphrase. The encrypted part is a
// MIME entity, as RFC 3156 has it (the corpus's encrypted.eml carries bare
// text there, which the view refuses as "not MIME").
TEST_F(SyncedViews, EncryptedMessageWithoutKeyWrongAndRightPassphrase) {
  const std::string keys =
      json::array({base::codec::Base64Encode(kestrelle_test::ReadFile(Corpus("pgp-mime") / "keys/bob.pub.asc"))}).dump();
  const std::string armored =
      ktlpgp::EncryptString("Content-Type: text/plain; charset=utf-8\r\n\r\nthe figures for the third quarter\r\n", keys)
          .value.Message;
  ASSERT_FALSE(armored.empty());
  const fs::path one = Scratch("encrypted");
  std::ofstream(one / "encrypted.eml", std::ios::binary)
      << "From: Corpus Alice <alice@example.org>\r\nTo: Corpus Bob <bob@example.net>\r\n"
         "Subject: Figures\r\nMessage-ID: <synced-enc@example.org>\r\nDate: Mon, 02 Oct 2023 09:15:00 +0200\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";"
         " boundary=\"enc-1\"\r\n\r\n--enc-1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
         "--enc-1\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
         "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n"
      << armored << "\r\n--enc-1--\r\n";
  const Mailbox me = Connect("bob", reading_synced::kReader);
  LoadAndSync(me, "Encrypted", {one});

  json v = Message(me, "synced-enc@example.org");
  EXPECT_EQ(v["error"], "Could not decrypt email");
  EXPECT_EQ(v["no_privateKey"], true);
  EXPECT_EQ(v["detailed_content"], "");

  models::PgpKey key;
  key.PgpKeyKtlUserId = me.user.KtlId;
  key.KeyType = "private";
  key.Purpose = "email";
  key.IsActive = 1;
  key.Content = kestrelle_test::ReadFile(Corpus("pgp-mime") / "keys/bob.sec.asc");
  ASSERT_TRUE(models::AddPgpKey(key).ok());
  v = Message(me, "synced-enc@example.org", "?passphrase=not%20his");
  EXPECT_EQ(v["error"], "Could not decrypt email");
  EXPECT_EQ(v["no_privateKey"], false);
  EXPECT_EQ(v["detailed_content"], "");

  v = Message(me, "synced-enc@example.org", "?passphrase=bob%20corpus%20passphrase");
  EXPECT_EQ(v["error"], false);
  EXPECT_NE(v.value("detailed_content", "").find("figures for the third quarter"), std::string::npos)
      << v.dump().substr(0, 2000);
}

// A thread of 120 messages (a message and replies to it; the message is
// synchronised first, so every reply finds it): the view lists the newest 100,
// oldest first, the newest in full; opening it sets \Seen on the newest at
// the server (read back by another client, doveadm) and tells the
// interface the conversation changed.
TEST_F(SyncedViews, ThreadOf120ShowsTheNewest100AndMarksTheNewestSeenAtTheServer) {
  const fs::path root = Scratch("thread-root"), files = Scratch("thread");
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d.eml", i);
    std::ostringstream m;
    m << "Message-ID: <long-" << i << "@example.org>\r\n"
      << "From: Ann Example <ann@example.org>\r\nTo: reader@example.com\r\n"
      << "Subject: " << (i == 0 ? "" : "Re: ") << "Long thread\r\n"
      << "Date: Tue, 01 Sep 2026 " << (10 + i / 60) << ":" << (i % 60 < 10 ? "0" : "") << (i % 60) << ":00 +0000\r\n";
    if (i > 0) m << "In-Reply-To: <long-0@example.org>\r\nReferences: <long-0@example.org>\r\n";
    m << "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nmessage number " << i << "\r\n";
    std::ofstream((i == 0 ? root : files) / name, std::ios::binary) << m.str();
  }
  const Mailbox me = Connect("threads", reading_synced::kReader);
  accounts_env::EventClient events(me.user);
  const auto folder = LoadAndSync(me, "Thread", {root});
  ASSERT_EQ(dovecot().LoadFolder(me.imapUser, folder.FullName, files.string()), 119u);
  Sync(me, folder);
  (void)events.Drain();

  const json page = Get(me, ListPath(folder));
  ASSERT_EQ(page["conversations"].size(), 1u) << page.dump().substr(0, 2000);
  const json& row = page["conversations"][0];
  EXPECT_EQ(row["num_messages"], 120);
  const std::string conversation = row["conversation_id"];

  const json body = Get(me, "/api/conversations/" + conversation + "?folder=" + folder.Identifier);
  const json& view = body["conversation"];
  ASSERT_TRUE(view.is_object()) << body.dump().substr(0, 2000);
  const json& emails = view["emails"];
  ASSERT_EQ(emails.size(), 100u);
  EXPECT_EQ(emails[0]["identifier"], Copy(me, "long-20@example.org").Identifier);  // the oldest shown
  EXPECT_EQ(emails[99]["identifier"], Copy(me, "long-119@example.org").Identifier);
  for (size_t i = 1; i < emails.size(); ++i)
    EXPECT_LE(emails[i - 1]["time_sent"].get<int64_t>(), emails[i]["time_sent"].get<int64_t>()) << i;
  EXPECT_NE(emails[99].value("detailed_content", "").find("message number 119"), std::string::npos);
  EXPECT_EQ(emails[0]["detailed_content"], "");
  EXPECT_EQ(view["num_messages"], 120);
  EXPECT_EQ(view["previous_id"], false);  // the folder's only conversation
  EXPECT_EQ(view["next_id"], false);
  EXPECT_TRUE(view["id"].is_string());

  models::WaitForReadMarking();
  // The server's flags of the newest message and of the one before it, found
  // by Message-ID (the order files are loaded in is the folder's, not theirs).
  auto flags = dovecot().Doveadm({"fetch", "-u", me.imapUser, "flags", "mailbox", folder.FullName, "header",
                                  "Message-ID", "<long-119@example.org>"});
  ASSERT_TRUE(flags.ok()) << flags.Output;
  EXPECT_NE(flags.Output.find("\\Seen"), std::string::npos) << flags.Output;
  auto older = dovecot().Doveadm({"fetch", "-u", me.imapUser, "flags", "mailbox", folder.FullName, "header",
                                  "Message-ID", "<long-118@example.org>"});
  EXPECT_EQ(older.Output.find("\\Seen"), std::string::npos) << older.Output;
  EXPECT_EQ(Copy(me, "long-119@example.org").IsRead, 1);
  EXPECT_FALSE(accounts_env::OfType(events.Drain(), "CONVERSATION_UPDATE").empty())
      << "no CONVERSATION_UPDATE reached the interface";
}

// The same message in the trash and in the inbox: each folder's thread
// view shows its own copy, and the trash counts it.
TEST_F(SyncedViews, ThreadViewOfAMessageInTheTrashAndTheInbox) {
  const fs::path one = Scratch("plain");
  fs::copy_file(Corpus("basic") / "plain.eml", one / "plain.eml");
  const Mailbox me = Connect("trash", reading_synced::kReader);
  const auto trash = LoadAndSync(me, "Trash", {one}, false, "trash");
  const auto inbox = LoadAndSync(me, "Inbox", {one});

  const json trashPage = Get(me, ListPath(trash));
  ASSERT_EQ(trashPage["conversations"].size(), 1u) << trashPage.dump().substr(0, 2000);
  const std::string conversation = trashPage["conversations"][0]["conversation_id"];
  const json inboxPage = Get(me, ListPath(inbox));
  ASSERT_EQ(inboxPage["conversations"].size(), 1u);
  EXPECT_EQ(inboxPage["conversations"][0]["conversation_id"], conversation) << "one thread in both folders";

  const json fromTrash = Get(me, "/api/conversations/" + conversation + "?folder=" + trash.Identifier)["conversation"];
  ASSERT_EQ(fromTrash["emails"].size(), 1u) << fromTrash.dump().substr(0, 2000);
  EXPECT_EQ(fromTrash["num_messages_trashed"], 1);
  EXPECT_EQ(fromTrash["emails"][0]["is_deleted"], 1);
  const json fromInbox = Get(me, "/api/conversations/" + conversation + "?folder=" + inbox.Identifier)["conversation"];
  ASSERT_EQ(fromInbox["emails"].size(), 1u);
  EXPECT_EQ(fromInbox["num_messages_trashed"], 0);
  EXPECT_NE(fromInbox["emails"][0]["identifier"], fromTrash["emails"][0]["identifier"]);
}

}  // namespace
