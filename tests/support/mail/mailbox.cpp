/*
 * Fills the database with made-up mail: accounts and their folders, people, then conversations
 * whose messages get data, reference, recipient and per-folder rows. Accounts and folders go
 * through the model functions, the other rows through prepared inserts, all inside one transaction
 * that the first error ends. The choices come from one seeded generator. Ids and counts are
 * gathered in the returned Mailbox along the way, and the conversation-folder links are written
 * last, when their newest times are known.
 */
#include "support/mail/mailbox.h"

#include <sqlite3.h>

#include <chrono>
#include <random>

#include "models/accounts/email_account.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email_data.h"
#include "orm/db.h"

namespace kestrelle_test::mail {

namespace {

// One prepared insert, bound and run once per row.
class Insert {
 public:
  // A failed prepare is only remembered here and comes out of Run(), so a chain of binds needs one
  // check at its end.
  Insert(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) err_ = sqlite3_errmsg(db);
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert& I(int64_t v) {
    // SQLite numbers parameters from 1, so the index goes up before use. Values are bound by
    // position: the order of I() and T() calls must match the question marks in the SQL.
    sqlite3_bind_int64(st_, ++idx_, v);
    return *this;
  }
  Insert& T(const std::string& v) {
    // SQLite takes its own copy, so `v` need not outlive the call.
    sqlite3_bind_text(st_, ++idx_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  ktl::Result<int64_t> Run() {
    if (!err_.empty()) return ktl::Error(err_);
    int rc = sqlite3_step(st_);
    // Reset comes before the result is checked, so the statement is ready for the next row even
    // after a failed step.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    idx_ = 0;
    if (rc != SQLITE_DONE) return ktl::Error(sqlite3_errmsg(db_));
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int idx_ = 0;
  std::string err_;
};

const char* const kWords[] = {"budget", "launch", "travel", "invoice", "design", "hiring", "release", "meeting",
                              "report", "contract", "feedback", "roadmap", "security", "offsite", "support"};

}  // namespace

ktl::Result<Mailbox> GenerateMailbox(const MailboxSpec& spec) {
  auto started = std::chrono::steady_clock::now();
  auto conn = orm::Connection();
  if (!conn.ok()) return conn.err;
  sqlite3* db = conn.value;
  // Every draw below advances this generator, so adding, removing or reordering one changes all
  // the data after it for the same seed.
  std::mt19937_64 rng(spec.seed);
  // Both ends are included and `lo` must not exceed `hi`, so messages need a spec with at least
  // one address.
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

  Mailbox box;
  ktl::Error failed;
  auto err = orm::Transaction([&]() -> ktl::Error {
    for (int a = 0; a < spec.accounts; ++a) {
      models::EmailAccount acct;
      acct.EmailAccountEmail = "owner" + std::to_string(a) + "@mail" + std::to_string(a) + ".example";
      acct.EmailAccountKtlUserId = spec.ktlUserId;
      acct.EmailAccountIsPrimary = a == 0;
      acct.EmailAccountEnabled = 1;
      acct.ConversationViewEnabled = true;
      auto id = models::AddEmailAccount(acct);
      if (!id.ok()) return id.err;
      GeneratedAccount g;
      g.id = id.value;
      g.email = acct.EmailAccountEmail;
      int order = 0;
      // The type names are the keys looked up later with at(), and the picks among user folders
      // rely on there being three. Their names take the running order: user6, user7 and user8.
      for (const char* type : {"inbox", "sent", "drafts", "trash", "junk", "archive", "user", "user", "user"}) {
        models::EmailFolder f;
        f.Name = std::string(type) + (std::string(type) == "user" ? std::to_string(order) : "");
        f.FullName = f.Name;
        f.FolderType = std::string(type) == "user" ? "" : type;
        f.FolderEmailAccountId = g.id;
        f.KtlUserId = spec.ktlUserId;
        f.Ordering = order++;
        auto fid = models::AddEmailFolder(f);
        if (!fid.ok()) return fid.err;
        if (std::string(type) == "user") g.userFolders.push_back(fid.value);
        else g.folders[type] = fid.value;
      }
      box.accounts.push_back(std::move(g));
    }

    Insert user(db, "INSERT INTO email_user (email_user_email_address, email_user_personal_string) VALUES (?, ?)");
    std::vector<int64_t> userIds;
    std::vector<std::string> addresses;
    for (int i = 0; i < spec.addresses; ++i) {
      // The addresses share 50 domains: person 3 and person 53 are both at domain3.
      std::string address = "person" + std::to_string(i) + "@domain" + std::to_string(i % 50) + ".example";
      auto id = user.T(address).T("Person " + std::to_string(i)).Run();
      if (!id.ok()) return id.err;
      userIds.push_back(id.value);
      addresses.push_back(address);
    }
    // Kept in the order of `box.accounts`, so one index serves both.
    std::vector<int64_t> accountUser;
    for (const auto& g : box.accounts) {
      auto id = user.T(g.email).T("Owner").Run();
      if (!id.ok()) return id.err;
      accountUser.push_back(id.value);
    }

    Insert conversation(db,
                        "INSERT INTO ktl_email_conversations (email_account_id, conversation_id, num_messages, subject) "
                        "VALUES (?, ?, ?, ?)");
    // "references" is an SQL keyword, hence the quotes around that column.
    Insert data(db,
                "INSERT INTO ktl_email_data (email_account_id, identifier, message_id, in_reply_to_message_id, "
                "from_email_address, from_personal_string, time_sent, content_type, plain_text_message_file_name, "
                "html_message_file_name, encrypted_data_file_name, to_email_address, subject, is_signed, is_verified, "
                "is_downloaded, ktl_user_id, \"references\") VALUES (?, ?, ?, ?, ?, ?, ?, 'multipart/alternative', ?, ?, "
                "?, ?, ?, ?, ?, 1, ?, ?)");
    Insert reference(db,
                     "INSERT INTO ktl_email_data_reference (ktl_email_data_id, email_account_id, reference) VALUES (?, ?, ?)");
    Insert email(db,
                 "INSERT INTO email (conversation_id, identifier, unique_identifier, from_email_address, "
                 "from_personal_string, folder_id, email_account_id, time_sent, is_read, is_flagged, is_deleted, is_draft, "
                 "is_downloaded, subject, ktl_user_id, message_id, in_reply_to_message_id) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)");
    Insert recipient(db, "INSERT INTO recipient_email (email_user_id, message_id, recipient_type) VALUES (?, ?, ?)");
    Insert link(db,
                "INSERT INTO ktl_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
                "VALUES (?, ?, ?, ?)");

    std::map<int64_t, int64_t> uids;                            // folder -> last UID
    std::map<std::pair<int64_t, int64_t>, int64_t> links;       // (conversation, folder) -> newest time
    std::map<std::pair<int64_t, int64_t>, int64_t> linkAccount;  // (conversation, folder) -> account
    std::map<int64_t, int64_t> inboxConversations;               // inbox folder -> conversations linked
    // A fixed moment instead of the clock, so the times repeat from run to run.
    const int64_t now = 1767225600;                              // 2026-01-01
    const int64_t fiveYears = 5 * 365 * 86400;

    int64_t k = 0;
    // `c` numbers conversations and `k` numbers messages across all of them; only the inner loop
    // advances `k`.
    for (int64_t c = 0; k < spec.messages; ++c) {
      double r = std::uniform_real_distribution<double>(0, 1)(rng);
      // About 60% of conversations hold one message and 36% hold 2 to 5. The rest start at 6 plus
      // an exponential draw with mean 25, cut at 200: a draw of 30.7 gives 36.
      int64_t size = r < 0.6 ? 1 : r < 0.96 ? uniform(2, 5) : std::min<int64_t>(200, 6 + static_cast<int64_t>(std::exponential_distribution<double>(1.0 / 25)(rng)));
      // The last conversation is trimmed to hit the total exactly. At least one message is left
      // here, so `size` never drops to 0 and the loop ends.
      size = std::min<int64_t>(size, spec.messages - k);
      double w = std::uniform_real_distribution<double>(0, 1)(rng);
      // Accounts get 40, 30, 20 and 10% of the conversations. With fewer, the last one takes the
      // remainder (with two, the second gets 60%); accounts past the fourth stay empty.
      size_t a = w < 0.4 ? 0 : w < 0.7 ? 1 : w < 0.9 ? 2 : 3;
      a = std::min(a, box.accounts.size() - 1);
      const auto& acct = box.accounts[a];
      std::string base = std::string("Topic ") + std::to_string(c) + " about " + kWords[uniform(0, 14)];
      auto conv = conversation.I(acct.id).T("gen" + std::to_string(c) + "-" + std::to_string(now)).I(size).T(base).Run();
      if (!conv.ok()) return conv.err;
      box.conversations++;
      int64_t t = now - fiveYears + uniform(0, fiveYears - 30 * 86400);
      std::vector<std::pair<std::string, std::vector<std::string>>> thread;  // message id, its ancestors
      for (int64_t j = 0; j < size; ++j, ++k) {
        std::string messageId = "g" + std::to_string(k) + "." + std::to_string(spec.seed) + "@host" + std::to_string(a) + ".example";
        std::vector<std::string> ancestors;
        std::string inReplyTo;
        if (j > 0) {
          // A reply answers one of the three messages before it, so threads branch: for j = 5 the
          // parent is message 2, 3 or 4, and for j = 1 it can only be 0.
          const auto& parent = thread[static_cast<size_t>(uniform(std::max<int64_t>(0, j - 3), j - 1))];
          ancestors = parent.second;
          ancestors.push_back(parent.first);
          // Keeps the 20 nearest ancestors; in a deep thread the root is the first to go.
          if (ancestors.size() > 20) ancestors.erase(ancestors.begin(), ancestors.end() - 20);
          inReplyTo = parent.first;
        }
        std::string refs;
        // Oldest first and the parent last, as "<a> <b>"; empty for the first message.
        for (const auto& x : ancestors) refs += (refs.empty() ? "<" : " <") + x + ">";
        // Replies get "Re: " in 80% of cases and "Fwd: " or "RE: " in 10% each. The prefix goes on
        // the base subject, not the parent's, so prefixes do not pile up.
        std::string subject = j == 0 ? base : (chance(0.8) ? "Re: " : chance(0.5) ? "Fwd: " : "RE: ") + base;
        // Times rise strictly within a conversation, so its last message is its newest whichever
        // message it answers.
        t += uniform(60, 3 * 86400);

        double f = std::uniform_real_distribution<double>(0, 1)(rng);
        // Shares by the cut points: inbox 65%, sent 15%, archive 6%, a user folder 5%, drafts 2%,
        // trash 4%, junk 3%.
        int64_t folder = f < 0.65 ? acct.folders.at("inbox") : f < 0.80 ? acct.folders.at("sent")
                       : f < 0.86 ? acct.folders.at("archive") : f < 0.91 ? acct.userFolders[static_cast<size_t>(uniform(0, 2))]
                       : f < 0.93 ? acct.folders.at("drafts") : f < 0.97 ? acct.folders.at("trash") : acct.folders.at("junk");
        bool sent = folder == acct.folders.at("sent");
        // Drawn for sent mail too, where it serves as the recipient if `tos` comes out empty.
        size_t sender = static_cast<size_t>(uniform(0, spec.addresses - 1));
        std::string from = sent ? acct.email : addresses[sender];
        std::string fromName = sent ? "Owner" : "Person " + std::to_string(sender);
        std::vector<size_t> tos;
        for (int64_t n = uniform(0, 2); n > 0; --n) tos.push_back(static_cast<size_t>(uniform(0, spec.addresses - 1)));
        std::string to = sent ? addresses[tos.empty() ? sender : tos[0]] : acct.email;
        for (size_t x : tos) to += "," + addresses[x];
        bool encrypted = chance(0.05);
        std::string identifier = "d" + std::to_string(k);

        // The content type and the downloaded flag are literals in the SQL, so they have no bind
        // here. The file names are only stored; no such files are written.
        auto dataId = data.I(acct.id).T(identifier).T(messageId).T(inReplyTo).T(from).T(fromName).I(t)
                          .T("/mail/" + identifier + ".text.txt").T("/mail/" + identifier + ".html.txt")
                          .T(encrypted ? "/mail/attachment/" + identifier + "/encrypted.asc" : "")
                          .T(to).T(subject).I(chance(0.1)).I(chance(0.05)).I(spec.ktlUserId).T(refs).Run();
        if (!dataId.ok()) return dataId.err;
        for (const auto& key : models::ReferenceKeys(refs)) {
          auto ok = reference.I(dataId.value).I(acct.id).T(key).Run();
          if (!ok.ok()) return ok.err;
          box.referenceRows++;
        }
        std::vector<int64_t> folders{folder};
        if (chance(0.08)) {
          int64_t second = chance(0.5) ? acct.folders.at("archive") : acct.userFolders[static_cast<size_t>(uniform(0, 2))];
          // The second draw can hit the folder already chosen; the message then keeps a single
          // copy.
          if (second != folder) folders.push_back(second);
        }
        // Drawn once per message, so its copies agree.
        int read = chance(0.85), flagged = chance(0.05);
        GeneratedMessage gm;
        for (int64_t fid : folders) {
          // Each copy is a row of its own with the same message id. The identifier joins message
          // and folder, as in "e12f3", and UIDs count up per folder from 1.
          auto id = email.I(conv.value).T("e" + std::to_string(k) + "f" + std::to_string(fid))
                        .T(std::to_string(++uids[fid])).T(from).T(fromName).I(fid).I(acct.id).I(t).I(read)
                        .I(flagged).I(0).I(fid == acct.folders.at("drafts")).T(subject).I(spec.ktlUserId).T(messageId)
                        .T(inReplyTo).Run();
          if (!id.ok()) return id.err;
          // The first copy is the one in `folder`, so the recorded id and folder belong together.
          if (!gm.emailId) gm.emailId = id.value;
          box.copies++;
          auto key = std::make_pair(conv.value, fid);
          // Must come before `links[key]` below creates the entry; that is how a conversation with
          // several messages in an inbox counts once.
          if (!links.count(key) && fid == acct.folders.at("inbox")) inboxConversations[fid]++;
          links[key] = std::max(links[key], t);
          linkAccount[key] = acct.id;
        }
        auto addRecipient = [&](int64_t userId, const char* type) {
          return recipient.I(userId).T(messageId).T(type).Run().err;
        };
        // Sent mail runs from the account's owner to a person, other mail the opposite way; the
        // extra people become Cc rows in both cases.
        if (auto e = addRecipient(sent ? accountUser[a] : userIds[sender], "From")) return e;
        if (auto e = addRecipient(sent ? userIds[tos.empty() ? sender : tos[0]] : accountUser[a], "To")) return e;
        for (size_t x : tos)
          if (auto e = addRecipient(userIds[x], "Cc")) return e;

        gm.account = acct.id;
        gm.conversation = conv.value;
        gm.folder = folder;
        gm.timeSent = t;
        gm.messageId = messageId;
        gm.subject = subject;
        gm.references = refs;
        gm.encrypted = encrypted;
        box.messages.push_back(std::move(gm));
        // Later replies build their ancestors from this entry. `ancestors` is moved out, so this
        // has to stay its last use.
        thread.emplace_back(messageId, std::move(ancestors));
      }
    }
    for (const auto& [key, time] : links) {
      auto ok = link.I(key.first).I(linkAccount[key]).I(key.second).I(time).Run();
      if (!ok.ok()) return ok.err;
    }
    for (const auto& [folder, count] : inboxConversations) {
      // Folders come in ascending id order and only a larger count wins, so a tie goes to the
      // lowest id.
      if (count > box.largestInboxConversations) {
        box.largestInboxConversations = count;
        box.largestInbox = folder;
      }
    }
    for (const auto& g : box.accounts)
      if (g.folders.at("inbox") == box.largestInbox) box.largestInboxAccount = g.id;
    return {};
  });
  if (err) return err;
  box.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return box;
}

}  // namespace kestrelle_test::mail
