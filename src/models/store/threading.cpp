/*
 * Decides which conversation a message joins and writes the folder link that goes with it.
 * getConversationID reads ids, time and subject from the header, takes the account's lock, then
 * tries in turn a stored message related by identifier, one candidate with the same subject, the
 * caller's `instead`, and last a new conversation. A look-up that fails counts as no match, so the
 * decision goes on. The queries over lists of values share one scheme: a bind vector that starts
 * with the account, and SQL whose placeholder numbers follow from the vector's size.
 */
#include "models/store/threading.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/codec.h"
#include "base/logs.h"
#include "lib/helpers.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "orm/db.h"
#include "orm/rows.h"

namespace models {

namespace {

// The alias is needed in joins: ktl_email_data also has message_id and email_account_id, so the
// bare names would be ambiguous there.
std::string EmailColumns(const std::string& alias) {
  std::string sql = "SELECT ";
  const auto& cols = ModelOf(orm::Tag<KtlEmail>{}).Def().columns;
  for (size_t i = 0; i < cols.size(); ++i)
    sql += (i ? ", " : "") + (alias.empty() ? "" : alias + ".") + orm::QuoteIdent(cols[i].name);
  return sql;
}

// Made once: the threading look-ups run for every message a sync stores.
// With an alias, it is "email".
const std::string& AllEmailColumns(const std::string& alias = "") {
  static const std::string bare = EmailColumns(""), email = EmailColumns("email");
  return alias.empty() ? bare : email;
}

// SQLite gives a bare "?" the number after the highest one used so far, so behind ?1 and ?2 three
// marks mean ?3, ?4 and ?5. The marks must therefore follow the numbered placeholders in the text.
std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Up to eight values get a branch each. The header parsers let through as many as 500 + 16 = 516
// ids, which is more than the 500 terms SQLite allows in a compound SELECT by default.
constexpr size_t kBranchPerValue = 8;
// Sorts the text values binds[from..] and drops repeats.
void SortDistinctFrom(std::vector<orm::Value>& binds, size_t from) {
  // std::get throws for a value that is not text, so `from` must lie past the account ids at the
  // front.
  auto text = [](const orm::Value& v) -> const std::string& { return std::get<std::string>(v); };
  std::sort(binds.begin() + static_cast<std::ptrdiff_t>(from), binds.end(),
            [&](const orm::Value& a, const orm::Value& b) { return text(a) < text(b); });
  binds.erase(std::unique(binds.begin() + static_cast<std::ptrdiff_t>(from), binds.end(),
                          [&](const orm::Value& a, const orm::Value& b) { return text(a) == text(b); }),
              binds.end());
}
// The first email row of the account (binds[0]) whose `key` is one of the
// other binds: what "key IN (...) LIMIT 1" answers (each distinct value once,
// in sorted order, each value's rows in index order), without the temporary
// table SQLite sorts an IN list into at every call. A branch per value for
// the usual few; a long list keeps the IN form. Sorts binds[1..].
std::string FirstOfValues(const std::string& key, std::vector<orm::Value>& binds) {
  // Needs at least one value after the account; with none the result would be a bare " LIMIT 1".
  const std::string select = AllEmailColumns() + " FROM email WHERE email_account_id = ?1 AND " + key;
  if (binds.size() - 1 > kBranchPerValue)
    return select + " IN (" + Marks(binds.size() - 1) + ") LIMIT 1";
  // Binds {7, "b", "a", "b"} become {7, "a", "b"} and give two branches, "= ?2" and "= ?3". The
  // statement fits only the reduced vector, so the caller has to bind that one. The closing LIMIT
  // applies to the whole compound, not to the last branch.
  SortDistinctFrom(binds, 1);
  std::string sql;
  for (size_t i = 2; i <= binds.size(); ++i)
    sql += (i > 2 ? " UNION ALL " : "") + select + " = ?" + std::to_string(i);
  return sql + " LIMIT 1";
}

// Unlike isspace, this does not depend on the locale and takes negative char values, which bytes
// above 127 can be.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Empty pieces are kept: "a,b" gives two pieces, "a," gives "a" and "", and an empty text gives
// one empty piece. A result of size 1 therefore means "no comma", not "one address".
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// The address part of one address text, through the IMAP package's splitter.
std::string AddressOf(const std::string& text) {
  // A text that cannot be split gives an empty address, which SubjectCandidateAllowed refuses when
  // it is the sender's.
  auto parsed = ports::ParseImapEmailAddress(text);
  return parsed.ok() ? parsed.value.second : std::string();
}

// Full Unicode lower-casing (the database's lower() is ASCII only).
std::string UnicodeLower(const std::string& text) {
  // g_utf8_strdown requires valid UTF-8, so other text gets only its ASCII letters lowered. The
  // returned buffer belongs to the caller, hence the g_free after copying.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return base::codec::AsciiLower(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : "";
  g_free(lowered);
  return out;
}

bool SameAddress(const std::string& a, const std::string& b) { return base::codec::AsciiEqualFold(a, b); }

std::mutex& LocksMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::unique_lock<std::recursive_mutex> LockAccountThreading(int64_t emailAccountId) {
  std::recursive_mutex* mu = nullptr;
  {
    static std::map<int64_t, std::unique_ptr<std::recursive_mutex>> locks;
    // LocksMu guards only the map and is released at the end of this block. Waiting for the
    // account's mutex while holding it would make one busy account block all the others.
    std::lock_guard<std::mutex> guard(LocksMu());
    auto& slot = locks[emailAccountId];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mu = slot.get();
  }
  // The mutex stays valid after the block because entries are never erased. The account is locked
  // for as long as the returned object lives, so the caller must keep it in a named variable.
  return std::unique_lock<std::recursive_mutex>(*mu);
}

std::vector<std::string> ThreadReferenceIds(const std::string& references) {
  std::vector<std::string> all;
  size_t i = 0;
  while (i < references.size()) {
    while (i < references.size() && IsBlank(references[i])) ++i;
    // The scan below takes at least one character from a non-blank start, since its "<" test needs
    // i > start; that keeps the outer loop advancing. After trailing blanks i equals start and no
    // id is cut.
    size_t start = i;
    // An id ends at a blank, or where the next one opens right after it
    // ("<a@x><b@x>": no blank is needed between them).
    while (i < references.size() && !IsBlank(references[i]) &&
           !(i > start && references[i] == '<' && references[i - 1] == '>'))
      ++i;
    if (i > start) {
      std::string id = lib::CleanMessageId(references.substr(start, i - start));
      if (!id.empty()) all.push_back(std::move(id));
    }
  }
  if (all.size() <= kMaxReferenceIds) return all;
  // The thread's root and the nearest ancestors say the most.
  std::vector<std::string> kept{all.front()};
  // Of 501 ids the second is dropped: the first stays, followed by the last 499 in their order.
  // The size check above keeps this range from reaching back to the first id.
  kept.insert(kept.end(), all.end() - static_cast<long>(kMaxReferenceIds - 1), all.end());
  return kept;
}

std::vector<std::string> InReplyToIds(const std::string& value) {
  std::vector<std::string> out;
  size_t open = std::string::npos;
  bool bracketed = false;
  for (size_t i = 0; i < value.size() && out.size() < kMaxInReplyToIds; ++i) {
    if (value[i] == '<') {
      // A later "<" replaces one still open, so "<x <a@x>" yields the text a@x. A ">" with nothing
      // open is ignored.
      open = i;
    } else if (value[i] == '>' && open != std::string::npos) {
      // Set even if the cleaned id turns out empty, so a value with a closed bracket pair never
      // falls back to being read whole.
      bracketed = true;
      std::string id = lib::CleanMessageId(value.substr(open + 1, i - open - 1));
      if (!id.empty()) out.push_back(std::move(id));
      open = std::string::npos;
    }
  }
  if (!bracketed) {
    std::string id = lib::CleanMessageId(value);
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

ktl::Result<std::optional<KtlEmail>> GetKtlEmailByMessageIds(int64_t account, const std::vector<std::string>& ids) {
  std::vector<orm::Value> binds{orm::Value(account)};
  for (const auto& id : ids)
    if (!id.empty()) binds.emplace_back(id);
  if (binds.size() == 1) return std::optional<KtlEmail>();
  auto rows = orm::QueryRecords<KtlEmail>(FirstOfValues("message_id", binds), binds);
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return std::optional<KtlEmail>();
  return std::optional<KtlEmail>(rows.value.front());
}

ktl::Result<std::optional<KtlEmail>> GetKtlEmailByMessageIdsOrReferences(int64_t account,
                                                                         const std::vector<std::string>& references,
                                                                         const std::string& messageId) {
  std::vector<std::string> refs;
  for (const auto& r : references)
    if (!r.empty()) refs.push_back(r);
  if (!refs.empty()) {
    // A failed look-up is treated like a miss here and the next matches are tried; errors of the
    // two later queries are returned.
    auto direct = GetKtlEmailByMessageIds(account, refs);
    if (direct.ok() && direct.value) return direct;
  }
  // Another copy of the same message (it must have its content row).
  if (!messageId.empty()) {
    // In SQLite, CROSS JOIN keeps the planner from reordering the tables, so email is the outer
    // loop and its content row is looked up from there.
    auto same = orm::QueryRecords<KtlEmail>(
        AllEmailColumns("email") +
            " FROM email CROSS JOIN ktl_email_data ON (email.message_id = ktl_email_data.message_id AND "
            "ktl_email_data.email_account_id = ?) WHERE email.email_account_id = ? AND email.message_id = ? LIMIT 1",
        {orm::Value(account), orm::Value(account), orm::Value(messageId)});
    if (!same.ok()) return same.err;
    if (!same.value.empty()) return std::optional<KtlEmail>(same.value.front());
  }
  // Stored messages whose References name one of the message's references
  // after the first, or the message itself when it references anything
  // (literal ids, compared as LIKE compares). A message that references
  // nothing is matched by its own Message-ID alone.
  if (refs.empty()) return std::optional<KtlEmail>();
  // refs has at least one entry here, so begin() + 1 is valid. A single reference and no
  // Message-ID leave the list empty, which GetKtlEmailsNamingReferences answers with no rows.
  std::vector<std::string> named(refs.begin() + 1, refs.end());
  if (!messageId.empty()) named.push_back(messageId);
  auto rows = GetKtlEmailsNamingReferences(account, named, 1);
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return std::optional<KtlEmail>();
  return std::optional<KtlEmail>(rows.value.front());
}

ktl::Result<std::vector<KtlEmail>> GetKtlEmailsNamingReferences(int64_t account, const std::vector<std::string>& ids,
                                                                int64_t limit) {
  std::vector<orm::Value> binds{orm::Value(account), orm::Value(account)};
  // Folding before the sort makes two spellings of one id that differ in letter case count as one
  // value.
  for (const auto& id : ids)
    if (!id.empty()) binds.emplace_back(base::codec::AsciiLower(id));
  if (binds.size() == 2) return std::vector<KtlEmail>{};
  // The join starts from the reference rows and goes on to the content row and then the copy. It
  // gives a row per matching reference, so a copy that names two of the ids can appear twice.
  const std::string select = AllEmailColumns("email") +
                             " FROM ktl_email_data_reference AS ref "
                             "CROSS JOIN ktl_email_data ON (ktl_email_data.id = ref.ktl_email_data_id) "
                             "CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND "
                             "email.email_account_id = ?1) WHERE ref.email_account_id = ?2 AND "
                             "ktl_email_data.message_id != '' AND ref.reference";
  std::string sql;
  if (binds.size() - 2 > kBranchPerValue) {
    sql = select + " IN (" + Marks(binds.size() - 2) + ")";
  } else {
    // As the IN list reads them (see FirstOfValues): each distinct value once,
    // in sorted order.
    SortDistinctFrom(binds, 2);
    for (size_t i = 3; i <= binds.size(); ++i) sql += (i > 3 ? " UNION ALL " : "") + select + " = ?" + std::to_string(i);
  }
  // The limit is bound last, after repeats are gone, so its number is the final size: two accounts
  // and two distinct ids make it ?5.
  binds.emplace_back(limit);
  return orm::QueryRecords<KtlEmail>(sql + " LIMIT ?" + std::to_string(binds.size()), binds);
}

ktl::Result<KtlEmail> GetKtlEmailBySubject(int64_t account, const std::string& subject) {
  std::string base = UnicodeLower(subject);
  // One prefix at most is removed, and its space is part of it: "Re: Re: Plan" becomes "re: plan",
  // while "re:plan" stays whole.
  for (const char* prefix : {"fwd: ", "r: ", "re: "}) {
    if (base.rfind(prefix, 0) == 0) {
      base = base.substr(std::char_traits<char>::length(prefix));
      break;
    }
  }
  // For "re: plan" as given, the base is "plan" and the values are "plan", "fwd: plan", "r: plan"
  // and "re: plan". FirstOfValues sorts them, so a stored "fwd: plan" is preferred to a stored
  // "plan".
  std::vector<orm::Value> binds{orm::Value(account), orm::Value(base), orm::Value("fwd: " + base),
                                orm::Value("r: " + base), orm::Value("re: " + base)};
  return orm::QueryRecord<KtlEmail>(FirstOfValues("lower(subject)", binds), binds);
}

bool CheckHasSameRecipients(const std::string& messageId, const std::string& sender, const std::string& to,
                            const std::string& replyTo) {
  std::vector<std::string> tos, froms, replies;
  for (const auto& r : GetEmailRecipientsByMessageId(messageId)) {
    if (r.RecipientType == "To") tos.push_back(r.EmailAddress);
    else if (r.RecipientType == "From") froms.push_back(r.EmailAddress);
    else if (r.RecipientType == "Reply-To") replies.push_back(r.EmailAddress);
  }
  // A failed read gives an empty list and so answers false. Several Reply-To addresses are not
  // compared at all.
  return tos.size() == 1 && SameAddress(tos[0], to) && froms.size() == 1 && SameAddress(froms[0], sender) &&
         (replies.size() != 1 || SameAddress(replies[0], replyTo));
}

bool CheckEmailRecipientExistsForConversation(int64_t conversationId, const std::string& address) {
  auto rows = orm::Query(
      "SELECT EXISTS (SELECT 1 FROM recipient_email INNER JOIN email_user ON (recipient_email.email_user_id = email_user.id) "
      "WHERE recipient_email.message_id IN (SELECT email.message_id FROM email WHERE email.conversation_id = ? "
      "AND email.message_id != '') AND lower(TRIM(email_user.email_user_email_address)) = lower(?))",
      {orm::Value(conversationId), orm::Value(address)});
  // A failed query answers false, which makes SubjectCandidateAllowed refuse the candidate.
  return rows.ok() && !rows.value.empty() && orm::detail::ToInt(rows.value[0][0]) > 0;
}

namespace {

// Raises the count of a matched conversation and records its link, together.
ktl::Error JoinByIdentifiers(int64_t conversationId, KtlEmailConversationFolder link) {
  // The link is taken by value, so the conversation id set here does not reach the caller's copy.
  return orm::Transaction([&]() -> ktl::Error {
    if (auto err = orm::Exec("UPDATE ktl_email_conversations SET num_messages = num_messages + 1 WHERE id = ?",
                             {orm::Value(conversationId)}))
      return err;
    link.ConversationID = conversationId;
    return CreateOrUpdateKtlEmailConversationFolder(link);
  });
}

// Whether the subject candidate may be joined (sender and recipient rules).
bool SubjectCandidateAllowed(const KtlEmail& candidate, const MailHeaderEnvelope& header, int64_t timeSent,
                             const std::string& prefix) {
  auto from = ports::DecodeMailHeader(header.Header("From"));
  std::string sender = from.ok() ? AddressOf(from.value) : std::string();
  if (sender.empty()) return false;
  std::string to = header.Header("To");
  if (!to.empty()) {
    auto toPieces = SplitCommas(to);
    if (toPieces.size() == 1) {
      auto replyPieces = SplitCommas(header.Header("Reply-To"));
      std::string replyTo = replyPieces.size() == 1 ? AddressOf(replyPieces[0]) : std::string();
      // A sender writing again to the same single recipient under the same subject does not join
      // by subject. With a candidate sent at 1000, a message of 1060 is refused, while one of 1000
      // goes on to the next check. A To with several addresses skips this test.
      if (CheckHasSameRecipients(candidate.MessageId, sender, AddressOf(toPieces[0]), replyTo) &&
          candidate.TimeSent != timeSent)
        return false;
    }
  }
  // The sender must already have taken part in the conversation, so an equal subject from a
  // stranger to it is not enough.
  if (!CheckEmailRecipientExistsForConversation(candidate.ConversationID, sender)) return false;
  base::logs::Info(prefix, "joins conversation", candidate.ConversationID, "by subject");
  return true;
}

}  // namespace

ktl::Result<int64_t> getConversationID(int64_t account, int64_t folder, const MailHeaderEnvelope& header) {
  // A null function is an empty std::function, which skips the `instead` step.
  return getConversationID(account, folder, header, nullptr);
}

ktl::Result<int64_t> getConversationID(int64_t account, int64_t folder, const MailHeaderEnvelope& header,
                                       const std::function<ktl::Result<int64_t>()>& instead) {
  const std::string prefix =
      "getConversationID[" + std::to_string(account) + "] messageId[" + header.Header("Message-ID") + "]";
  const std::string messageId = lib::CleanMessageId(header.Header("Message-ID"));
  std::vector<std::string> references = ThreadReferenceIds(header.Header("References"));
  // These go behind the References ids, because the identifier match leaves the first id out of
  // its search through stored References.
  for (auto& id : InReplyToIds(header.Header("In-Reply-To"))) references.push_back(std::move(id));
  // Stays 0 when no time can be read. Threading goes on, and 0 becomes the link's latest time and
  // the value compared in the subject rule.
  int64_t timeSent = 0;
  auto sent = ports::ExtractEmailTimeSent(header.Header("Date"), header.Header("Received"));
  if (sent.ok()) timeSent = sent.value.first;
  else base::logs::Error(prefix, "extractEmailTimeSent error", sent.err.message());

  KtlEmailConversationFolder link;
  link.EmailAccountId = account;
  link.FolderId = folder;
  link.LatestTimeSent = timeSent;

  // Reading the header needs no lock. From here to the return it is held, so no other thread that
  // takes it can decide for this account between the look-ups and the writes.
  auto lock = LockAccountThreading(account);

  // Through message identifiers (a message without any never matches here).
  if (!references.empty() || !messageId.empty()) {
    auto related = GetKtlEmailByMessageIdsOrReferences(account, references, messageId);
    if (!related.ok()) {
      base::logs::Error(prefix + " GetKtlEmailByMessageIdsOrReferences error", related.err.message());
    } else if (related.value) {
      // If the related copy's conversation cannot be read, the rule moves on to the subject
      // instead of failing.
      auto conversation = GetKtlEmailConversationById(related.value->ConversationID);
      if (conversation.ok()) {
        if (auto err = JoinByIdentifiers(conversation.value.Id, link))
          base::logs::Error(prefix, "conversation count and link", err.message());
        // The id is answered even when the count and link could not be written; that failure is
        // only logged.
        return conversation.value.Id;
      }
    }
  }

  // Through the subject, when sender and recipients allow it.
  const std::string subject = header.Header("Subject");
  auto candidate = GetKtlEmailBySubject(account, subject);
  if (candidate.ok()) {
    // Only this one candidate is examined: if it is refused, no other message with the subject is
    // tried.
    if (candidate.value.ConversationID > 0 && SubjectCandidateAllowed(candidate.value, header, timeSent, prefix)) {
      link.ConversationID = candidate.value.ConversationID;
      // As on the identifier path: the message still joins the conversation;
      // the folder's listing of it lacks this message until the next one.
      if (auto err = CreateOrUpdateKtlEmailConversationFolder(link))
        base::logs::Error(prefix, "conversation folder link", err.message());
      return candidate.value.ConversationID;
    }
  } else if (!orm::IsNoRows(candidate.err)) {
    // A missing row is the ordinary case and is not logged.
    base::logs::Error(prefix + " GetKtlEmailBySubject error", candidate.err.message());
  }

  if (instead) {
    auto other = instead();
    if (!other.ok()) {
      base::logs::Error(prefix, "related conversation not read", other.err.message());
    } else if (other.value > 0) {
      // The answered id is looked up and its account compared, so a conversation that is gone or
      // belongs to another account is passed over and a new one is opened.
      auto conversation = GetKtlEmailConversationById(other.value);
      if (conversation.ok() && conversation.value.EmailAccountId == account) {
        if (auto err = JoinByIdentifiers(conversation.value.Id, link))
          base::logs::Error(prefix, "conversation count and link", err.message());
        return conversation.value.Id;
      }
    }
  }

  // A new conversation, stored together with its link.
  KtlEmailConversation conversation = NewKtlEmailConversation(account, subject);
  // One transaction covers both writes, so a failing link does not leave behind a conversation
  // that no folder lists.
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto id = AddKtlEmailConversation(conversation);
    if (!id.ok()) return id.err;
    link.ConversationID = id.value;
    return CreateOrUpdateKtlEmailConversationFolder(link);
  });
  if (err) {
    base::logs::Error(prefix, "AddKtlEmailConversation error", err.message());
    return ktl::Result<int64_t>(0, err);
  }
  return conversation.Id;
}

}  // namespace models
