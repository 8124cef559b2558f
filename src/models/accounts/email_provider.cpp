/*
 * Answers which incoming and outgoing servers a mail domain uses, keeping what the service reports
 * in local tables. A lookup reads the servers linked to the stored domain row first; only when
 * there are none does it ask the service, store the reply and link it, and directions still empty
 * get a guessed server. SyncPopularEmailProviders fills the same tables in bulk: provider, then
 * domains, then servers linked to those domains, then instructions. Rows have a local Id and,
 * except for links, a ServerId given by the service; the two must not be mixed. Concurrent writers
 * are settled by unique indexes together with InsertOrReread.
 */
#include "models/accounts/email_provider.h"

#include <chrono>
#include <ctime>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/api/mail_configuration.h"
#include "lib/log_api_response.h"
#include "orm/db.h"

namespace models {

namespace resp = ktl_api_sdk::response;

const orm::Model<EmailProviderProvider>& ModelOf(orm::Tag<EmailProviderProvider>) {
  using M = EmailProviderProvider;
  // The model is built once, on the first call, and the returned reference stays valid because the
  // static lives until the program ends. C++ makes this initialisation safe when several threads
  // arrive together. The other ModelOf functions work the same way.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_provider_providers");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("Name", &M::Name, {orm::Size(128)})
        .Col("ServerId", &M::ServerId)
        .Col("CreatedAt", &M::CreatedAt)
        .Col("UpdatedAt", &M::UpdatedAt);
    // Unique, but only over rows with a service id above 0, so any number of rows may hold 0.
    // InsertOrReread depends on this index to refuse a second copy of one provider.
    m.IndexWhere({"ServerId"}, "server_id > 0", true);
    // Not unique: two providers with different service ids may share a name.
    m.Index({"Name"});
    return m;
  }();
  return model;
}

const orm::Model<EmailProviderDomain>& ModelOf(orm::Tag<EmailProviderDomain>) {
  using M = EmailProviderDomain;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_provider_domains");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("Name", &M::Name, {orm::Size(128)})
        .Col("ServerId", &M::ServerId)
        .Col("EmailProviderProviderServerId", &M::EmailProviderProviderServerId)
        .Col("CreatedAt", &M::CreatedAt)
        .Col("UpdatedAt", &M::UpdatedAt);
    // Rows a lookup stores carry service id 0 until a mirror lists them.
    m.IndexWhere({"ServerId"}, "server_id > 0", true);
    // An empty condition covers the whole table, so a domain name has at most one row, whatever
    // its service id. Lookups and the mirror both find their row by name and rely on this.
    m.IndexWhere({"Name"}, "", true);
    return m;
  }();
  return model;
}

const orm::Model<EmailProviderServer>& ModelOf(orm::Tag<EmailProviderServer>) {
  using M = EmailProviderServer;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_provider_servers");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("ServerId", &M::ServerId)
        .Col("EmailProviderProviderServerId", &M::EmailProviderProviderServerId)
        .Col("ServerType", &M::ServerType)
        .Col("Host", &M::Host)
        .Col("Port", &M::Port)
        .Col("SocketType", &M::SocketType)
        .Col("Authentications", &M::Authentications)
        .Col("Usernames", &M::Usernames)
        .Col("CreatedAt", &M::CreatedAt)
        .Col("UpdatedAt", &M::UpdatedAt);
    m.IndexWhere({"ServerId"}, "server_id > 0", true);
    return m;
  }();
  return model;
}

const orm::Model<EmailProviderServerDomain>& ModelOf(orm::Tag<EmailProviderServerDomain>) {
  using M = EmailProviderServerDomain;
  static const orm::Model<M> model = [] {
    // Both columns hold local row ids, unlike the provider reference in the other tables.
    // LinkedServers joins on the server row's id, so storing a service id here would link the
    // wrong server or none.
    orm::Model<M> m("email_provider_servers_domains");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailProviderDomainId", &M::EmailProviderDomainId)
        .Col("EmailProviderServerId", &M::EmailProviderServerId);
    // One row per pair. A server may serve many domains and a domain may have many servers; only
    // the exact repetition is refused.
    m.IndexWhere({"EmailProviderDomainId", "EmailProviderServerId"}, "", true);
    return m;
  }();
  return model;
}

const orm::Model<EmailProviderInstruction>& ModelOf(orm::Tag<EmailProviderInstruction>) {
  using M = EmailProviderInstruction;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_provider_instructions");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("ServerId", &M::ServerId)
        .Col("EmailProviderProviderServerId", &M::EmailProviderProviderServerId)
        .Col("DeviceType", &M::DeviceType, {orm::Size(128)})
        .Col("ServerType", &M::ServerType, {orm::Size(128)})
        .Col("Content", &M::Content, {orm::Size(128)})
        .Col("CreatedAt", &M::CreatedAt)
        .Col("UpdatedAt", &M::UpdatedAt);
    m.IndexWhere({"ServerId"}, "server_id > 0", true);
    // Serves the two statements that filter on this column: the read in GetInstructionsForWeb and
    // the deletion of instructions the service no longer lists.
    m.Index({"EmailProviderProviderServerId"});
    return m;
  }();
  return model;
}

// Plain inserts: a row that breaks a unique index comes back as an error, with no second look for
// the stored one. Code that may race with another writer goes through InsertOrReread instead.
ktl::Result<int64_t> AddEmailProviderProvider(EmailProviderProvider& m) { return orm::Insert(m); }
ktl::Result<int64_t> AddEmailProviderDomain(EmailProviderDomain& m) { return orm::Insert(m); }
ktl::Result<int64_t> AddEmailProviderServer(EmailProviderServer& m) { return orm::Insert(m); }
ktl::Result<int64_t> AddEmailProviderServerDomain(EmailProviderServerDomain& m) { return orm::Insert(m); }
ktl::Result<int64_t> AddEmailProviderInstruction(EmailProviderInstruction& m) { return orm::Insert(m); }
ktl::Error UpdateEmailProviderDomainById(const EmailProviderDomain& m) { return orm::UpdateById(m); }
ktl::Error UpdateEmailProviderInstructionById(const EmailProviderInstruction& m) { return orm::UpdateById(m); }
ktl::Result<orm::List<EmailProviderServer>> GetAllEmailProviderServer(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<EmailProviderServer>(query, fields, sortby, order, offset, limit);
}

ktl::Result<EmailProviderDomain> GetEmailProviderDomainByName(const std::string& name) {
  // Rows are stored under the lower-cased name, so "Yahoo.COM" must be lowered to "yahoo.com"
  // before it can match. A missing row comes back as an error that orm::IsNoRows recognises, which
  // LookUp tells apart from a failing database.
  return orm::GetOneBy<EmailProviderDomain>("name", orm::Value(base::codec::AsciiLower(name)));
}
ktl::Result<EmailProviderProvider> GetEmailProviderProviderByName(const std::string& name) {
  // Compared exactly as given, without the lower-casing that domain names get.
  return orm::GetOneBy<EmailProviderProvider>("name", orm::Value(name));
}
ktl::Result<EmailProviderProvider> GetEmailProviderProviderByServerId(int64_t serverId) {
  return orm::GetOneBy<EmailProviderProvider>("server_id", orm::Value(serverId));
}
ktl::Result<EmailProviderServer> GetEmailProviderServerByServerId(int64_t serverId) {
  return orm::GetOneBy<EmailProviderServer>("server_id", orm::Value(serverId));
}
ktl::Result<EmailProviderInstruction> GetEmailProviderInstructionByServerId(int64_t serverId) {
  return orm::GetOneBy<EmailProviderInstruction>("server_id", orm::Value(serverId));
}
// Takes the server first and the domain second, both as local row ids. They have the same type, so
// swapped arguments compile and search for the wrong pair.
ktl::Result<EmailProviderServerDomain> GetEmailProviderServerDomainByDomainIdServerId(int64_t serverId,
                                                                                      int64_t domainId) {
  const auto& m = orm::ModelFor<EmailProviderServerDomain>();
  return orm::detail::SelectOne(m, "email_provider_server_id = ? AND email_provider_domain_id = ?",
                                {orm::Value(serverId), orm::Value(domainId)});
}

ktl::Error DeleteEmailProviderInstructionsByEmailProviderProviderServerId(int64_t providerServerId,
                                                                          const std::vector<int64_t>& keep) {
  // An empty list deletes nothing and counts as success. Without this return the statement would
  // end in "NOT IN()", which is not standard SQL, and its meaning would be to remove all of the
  // provider's instructions.
  if (keep.empty()) return {};
  std::string sql =
      "DELETE FROM email_provider_instructions WHERE email_provider_provider_server_id = ? AND server_id NOT IN(";
  std::vector<orm::Value> binds{orm::Value(providerServerId)};
  for (size_t i = 0; i < keep.size(); ++i) {
    // One placeholder per id, bound in the same order after the provider id: keeping 4 and 9 gives
    // "NOT IN(?,?)" and three bound values.
    sql += i ? ",?" : "?";
    binds.emplace_back(keep[i]);
  }
  sql += ")";
  auto err = orm::Exec(sql, binds);
  if (err) base::logs::Error("DeleteEmailProviderInstructionsByEmailProviderProviderServerId error", err.message());
  return err;
}

EmailProviderServer GetDefaultEmailProviderServer(const std::string& serverType, const std::string& domain) {
  // Either naming is accepted in any letter case, but the answer says "Incoming" or "Outgoing".
  // For example.com these are mail.example.com on port 993 and on port 465. Any other type falls
  // through both branches and returns a record with nothing filled in, so the caller must pass a
  // known one.
  const std::string type = base::codec::AsciiLower(serverType);
  EmailProviderServer s;
  if (type == "incoming" || type == "imap") {
    s.ServerType = "Incoming";
    s.Host = "mail." + domain;
    s.Port = 993;
    s.SocketType = "SSL/TLS";
  } else if (type == "outgoing" || type == "smtp") {
    s.ServerType = "Outgoing";
    s.Host = "mail." + domain;
    s.Port = 465;
    s.SocketType = "SSL/TLS";
  }
  return s;
}

namespace {

std::string NowRfc3339() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // gmtime_r writes into this local struct, so concurrent calls share no buffer. It yields UTC,
  // which is what makes the literal "Z" in the format true. The text is 20 characters long and
  // fits the buffer with its terminator.
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Inserts the record; when that fails (a racing writer stored the same key
// first, or the database refused), the row `reread` finds is taken instead.
// Answers the row's local id, or the insert's error when no row is found.
template <class T, class Reread>
ktl::Result<int64_t> InsertOrReread(T& record, Reread reread) {
  auto id = orm::Insert(record);
  if (id.ok()) return id;
  auto stored = reread();
  if (stored.ok()) {
    // The caller's record becomes the stored row, so its fields and Id agree with the database
    // rather than with the refused values.
    record = stored.value;
    return record.Id;
  }
  // The insert's error is passed on, not the reread's: a mere "no rows" from the second step would
  // hide why nothing was stored.
  return id.err;
}

EmailProviderProvider ProviderFrom(const resp::EmailProviderProvider& p) {
  EmailProviderProvider r;
  r.Name = p.Name;
  // The service's Id goes to ServerId. The local Id is left alone here and comes from the insert.
  r.ServerId = p.Id;
  r.CreatedAt = p.CreatedAt.Text;
  r.UpdatedAt = p.UpdatedAt.Text;
  return r;
}

EmailProviderServer ServerFrom(const resp::EmailProviderServer& s) {
  EmailProviderServer r;
  r.ServerId = s.Id;
  r.EmailProviderProviderServerId = s.EmailProviderProviderId;
  // Copied unchanged, so the table keeps the service's own type names. Candidates matches on
  // "imap" and "smtp" and would drop rows translated at this point.
  r.ServerType = s.ServerType;
  r.Host = s.Host;
  r.Port = s.Port;
  r.SocketType = s.SocketType;
  r.Authentications = s.Authentications;
  r.Usernames = s.Usernames;
  r.CreatedAt = s.CreatedAt.Text;
  r.UpdatedAt = s.UpdatedAt.Text;
  return r;
}

// The provider row of the service's record: the cached one unchanged, else a
// new one. An insert that neither succeeds nor meets a racing row is logged,
// and the unsaved record is answered with `saved` false.
EmailProviderProvider FindOrAddProvider(const resp::EmailProviderProvider& p, bool& saved) {
  saved = true;
  auto found = GetEmailProviderProviderByServerId(p.Id);
  // A cached provider is not compared with the reply, so a changed name at the service does not
  // reach the stored row.
  if (found.ok()) return found.value;
  auto record = ProviderFrom(p);
  auto id = InsertOrReread(record, [&] { return GetEmailProviderProviderByServerId(p.Id); });
  if (!id.ok()) {
    base::logs::Error("Provider insertion error: " + id.err.message());
    // Callers choose what this means: the mirror skips the whole record, while LookUp goes on,
    // since the unsaved record still has the ServerId under which instructions are filed.
    saved = false;
  }
  return record;
}

// Links a server to a domain unless they are linked already.
void Link(int64_t domainId, int64_t serverId) {
  // Checking first spares a refused insert in the usual case. It does not replace the unique
  // index, because another writer can add the link between this check and the insert.
  if (GetEmailProviderServerDomainByDomainIdServerId(serverId, domainId).ok()) return;
  EmailProviderServerDomain link;
  link.EmailProviderDomainId = domainId;
  link.EmailProviderServerId = serverId;
  // A racing writer may have made the same link: the unique pair refuses the
  // second, which is the outcome wanted.
  (void)InsertOrReread(link, [&] { return GetEmailProviderServerDomainByDomainIdServerId(serverId, domainId); });
}

// The servers linked to a domain row, in link order.
ktl::Result<std::vector<EmailProviderServer>> LinkedServers(int64_t domainId) {
  const auto& m = orm::ModelFor<EmailProviderServer>();
  std::string sql = "SELECT ";
  const auto& cols = m.Def().columns;
  // Both joined tables have an id column, so each name needs the "s." prefix, and the link's
  // columns stay out of the result. The list follows the model's own column order, the same model
  // FromRow gets to read each row.
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", s." : "s.") + orm::QuoteIdent(cols[i].name);
  sql +=
      " FROM email_provider_servers s INNER JOIN email_provider_servers_domains l"
      " ON l.email_provider_server_id = s.id WHERE l.email_provider_domain_id = ? ORDER BY l.id";
  auto rows = orm::Query(sql, {orm::Value(domainId)});
  if (!rows.ok()) return rows.err;
  std::vector<EmailProviderServer> out;
  out.reserve(rows.value.size());
  for (const auto& row : rows.value) out.push_back(orm::detail::FromRow(m, row));
  return out;
}

// Stored rows into the answer's form: "imap" rows as "Incoming", "smtp" rows
// as "Outgoing", others dropped; the guessed server fills an empty direction.
EmailProviderCandidates Candidates(const std::vector<EmailProviderServer>& servers, const std::string& domain) {
  EmailProviderCandidates out;
  // Taken by value because the type is rewritten before the move, while the input stays as stored.
  // Matching is exact, so "IMAP" would be dropped. One "imap" row and no "smtp" row give that
  // server as Incoming and the guessed mail host on 465 as Outgoing.
  for (auto s : servers) {
    if (s.ServerType == "imap") {
      s.ServerType = "Incoming";
      out.Incoming.push_back(std::move(s));
    } else if (s.ServerType == "smtp") {
      s.ServerType = "Outgoing";
      out.Outgoing.push_back(std::move(s));
    }
  }
  // After these two lines neither list is empty, even for an empty input. MapOf calls back() on
  // both without a check and depends on it.
  if (out.Incoming.empty()) out.Incoming.push_back(GetDefaultEmailProviderServer("Incoming", domain));
  if (out.Outgoing.empty()) out.Outgoing.push_back(GetDefaultEmailProviderServer("Outgoing", domain));
  return out;
}

// Needs at least one server in each direction, as Candidates guarantees; back() on an empty vector
// is undefined behaviour.
EmailProviderServerMap MapOf(const EmailProviderCandidates& c) {
  // A later server of one direction replaces an earlier one.
  return {{"incoming", c.Incoming.back()}, {"outgoing", c.Outgoing.back()}};
}

// The lookup shared by the map and the candidate form. Answers the servers of
// the domain as stored (their "imap"/"smtp" types), or none when only the
// guessed servers are known; `domain` is lower-cased on return.
ktl::Result<std::vector<EmailProviderServer>> LookUp(ServiceUser& as, std::string& domain, const char* label) {
  base::logs::Info(label, domain);
  domain = base::codec::AsciiLower(domain);

  auto cached = GetEmailProviderDomainByName(domain);
  // Only "no rows" means the domain is not cached. Any other database error ends the lookup here
  // instead of being taken for a miss and sent on to the service.
  if (!cached.ok() && !orm::IsNoRows(cached.err)) return cached.err;
  if (cached.ok()) {
    auto servers = LinkedServers(cached.value.Id);
    if (!servers.ok()) return servers.err;
    // With at least one linked server the cache answers alone: no service call is made and no
    // token is used.
    if (!servers.value.empty()) return servers.value;
    // A domain row without a linked server (a mirror listed the domain
    // after its provider's servers were cached, or a lookup stopped half
    // way) answers nothing: ask the service and link its servers.
  }

  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetEmailConfiguration(tokens.Access, tokens.Refresh, domain, status);
  // Kept whatever the answer: the old refresh token is spent.
  as.StoreRenewed(reply.NewAccessToken);
  lib::LogApiResponse("success", "GET", "email_configuration/base64(" + domain + ")", reply, status);
  const auto* record = reply.Get<resp::EmailProvider>();
  // Any status but 201, or a reply without a provider record, is not an error: the empty list
  // makes the callers answer guessed servers. Nothing is stored, so the next lookup asks the
  // service again.
  if (status != 201 || !record) return std::vector<EmailProviderServer>{};

  bool typed = false;
  // One server with a type is enough. If all types are empty, Candidates could place none of them,
  // so the reply is dropped before any row is written.
  for (const auto& s : record->Servers) typed = typed || !s.ServerType.empty();
  if (!typed) return std::vector<EmailProviderServer>{};

  bool saved = false;
  auto provider = FindOrAddProvider(record->Provider, saved);
  // Works even if the provider row was not saved, because the sync uses only its ServerId, which
  // was filled from the reply.
  provider.SyncEmailProviderInstructions(record->Provider.Instructions);

  EmailProviderDomain row;
  if (cached.ok()) {
    // The existing row is reused unchanged, keeping its service id; it only lacked links, which
    // the loop below adds.
    row = cached.value;
  } else {
    row.Name = domain;
    // Zero keeps the row outside the partial unique index, so many looked-up domains can be stored
    // this way. SyncEmailProviderDomains later finds the row by name and writes the real id.
    row.ServerId = 0;
    row.EmailProviderProviderServerId = record->Provider.Id;
    row.CreatedAt = row.UpdatedAt = NowRfc3339();
    auto id = InsertOrReread(row, [&] { return GetEmailProviderDomainByName(domain); });
    if (!id.ok()) {
      base::logs::Error(id.err.message());
      return id.err;
    }
  }

  std::vector<EmailProviderServer> out;
  for (const auto& s : record->Servers) {
    auto server = ServerFrom(s);
    auto known = GetEmailProviderServerByServerId(s.Id);
    if (known.ok()) {
      base::logs::Info("GetEmailProviderServerByServerId found", s.Id);
      // Answered as cached, as every later lookup will answer it.
      server = known.value;
    } else {
      auto id = InsertOrReread(server, [&] { return GetEmailProviderServerByServerId(s.Id); });
      if (!id.ok()) {
        base::logs::Error("AddEmailProviderServer failed. " + id.err.message());
        return id.err;
      }
      // Whether the id came from the insert or from a racing writer's row, the answer carries the
      // fields of this reply. ServerFrom does not set Id, so it is put back before Link needs it.
      server = ServerFrom(s);
      server.Id = id.value;
    }
    // Links are made in the reply's order, and LinkedServers sorts by link id, so a later cached
    // answer normally lists the candidates in the same order.
    Link(row.Id, server.Id);
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace

// Reads only the local tables. A domain without linked servers gives an empty map, not guessed
// servers, so callers must check before using a key; if only one direction is linked, the other is
// still guessed.
ktl::Result<EmailProviderServerMap> EmailProviderDomain::GetEmailProviderConfig() const {
  auto servers = LinkedServers(Id);
  if (!servers.ok()) return servers.err;
  if (servers.value.empty()) return EmailProviderServerMap{};
  return MapOf(Candidates(servers.value, Name));
}

// Same cache-only rule as the map form, but every linked candidate is kept, in link order.
ktl::Result<EmailProviderCandidates> EmailProviderDomain::GetEmailProviderConfigs() const {
  auto servers = LinkedServers(Id);
  if (!servers.ok()) return servers.err;
  if (servers.value.empty()) return EmailProviderCandidates{};
  return Candidates(servers.value, Name);
}

ktl::Result<EmailProviderServerMap> GetEmailProviderConfigByKtlApi(ServiceUser& as, const std::string& domain) {
  // LookUp lower-cases its argument in place, so it gets a copy. The lowered name is then used for
  // the guess: "Example.COM" leads to mail.example.com.
  std::string name = domain;
  auto servers = LookUp(as, name, "GetEmailProviderConfigByKtlApi.Exe");
  if (!servers.ok()) return servers.err;
  return MapOf(Candidates(servers.value, name));
}

// Keeps all candidates of each direction, for callers that try several servers; the map form
// leaves just the last one.
ktl::Result<EmailProviderCandidates> GetEmailProviderConfigsByKtlApi(ServiceUser& as, const std::string& domain) {
  std::string name = domain;
  auto servers = LookUp(as, name, "GetEmailProviderConfigsByKtlApi.Exe");
  if (!servers.ok()) return servers.err;
  return Candidates(servers.value, name);
}

std::pair<std::string, std::string> EmailProviderProvider::GetInstructionsForWeb() const {
  const auto& m = orm::ModelFor<EmailProviderInstruction>();
  auto rows = orm::Query(orm::detail::SelectAll(m) +
                             " WHERE email_provider_provider_server_id = ? AND device_type IN ('any', 'web')"
                             " ORDER BY id",
                         {orm::Value(ServerId)});
  if (!rows.ok()) {
    base::logs::Error("instruction fetch error", rows.err.message());
    // A failed query looks the same to the caller as a provider without instructions: two empty
    // strings, with the cause only in the log.
    return {};
  }
  std::pair<std::string, std::string> out;
  for (const auto& raw : rows.value) {
    auto row = orm::detail::FromRow(m, raw);
    // The first text is for incoming, the second for outgoing. Rows come in id order and later
    // ones overwrite: "both" in row 3 and "outgoing" in row 5 give the incoming text from 3 and
    // the outgoing one from 5. A "both" row that comes last replaces both texts.
    if (row.ServerType == "both") {
      out.first = out.second = row.Content;
    } else if (row.ServerType == "incoming") {
      out.first = row.Content;
    } else if (row.ServerType == "outgoing") {
      out.second = row.Content;
    }
  }
  return out;
}

std::vector<int64_t> EmailProviderProvider::SyncEmailProviderDomains(
    const std::vector<resp::EmailProviderDomain>& domains) const {
  std::vector<int64_t> ids;
  for (const auto& d : domains) {
    // Stored lower-cased: the lookup compares the lower-cased name.
    const std::string name = base::codec::AsciiLower(d.Name);
    auto found = GetEmailProviderDomainByName(name);
    if (found.ok()) {
      // Collected before the update, so the domain still gets its servers linked if writing the
      // service id fails.
      ids.push_back(found.value.Id);
      // Covers a row that a lookup stored with 0 as well as a domain whose id changed at the
      // service. Only this column is written; name, provider and times stay as they are.
      if (found.value.ServerId != d.Id) {
        found.value.ServerId = d.Id;
        if (auto err = orm::UpdateColumnsById(found.value, {"ServerId"}))
          base::logs::Error("UpdateEmailProviderDomainById failed", err.message());
      }
      continue;
    }
    EmailProviderDomain row;
    row.Name = name;
    row.ServerId = d.Id;
    row.EmailProviderProviderServerId = d.EmailProviderProviderId;
    row.CreatedAt = d.CreatedAt.Text;
    row.UpdatedAt = d.UpdatedAt.Text;
    // The reread goes by name. If the insert was refused because another name already holds this
    // service id, it finds nothing, and the domain is logged and left out of the returned ids.
    auto id = InsertOrReread(row, [&] { return GetEmailProviderDomainByName(name); });
    if (!id.ok()) {
      base::logs::Error("AddEmailProviderDomain failed", id.err.message());
      continue;
    }
    ids.push_back(id.value);
  }
  return ids;
}

void EmailProviderProvider::SyncEmailProviderServers(const std::vector<int64_t>& domainIds,
                                                     const std::vector<resp::EmailProviderServer>& servers) const {
  for (const auto& s : servers) {
    int64_t localId = 0;
    auto known = GetEmailProviderServerByServerId(s.Id);
    if (known.ok()) {
      // A known server keeps its cached fields; only its links are completed,
      // so a domain listed after its servers were cached still finds them.
      localId = known.value.Id;
    } else {
      auto row = ServerFrom(s);
      auto id = InsertOrReread(row, [&] { return GetEmailProviderServerByServerId(s.Id); });
      if (!id.ok()) {
        base::logs::Error("AddEmailProviderServer failed", id.err.message());
        continue;
      }
      localId = id.value;
    }
    // Every server is linked to every domain given: 2 domains and 3 servers make 6 calls, and
    // pairs already linked are left alone. With no domain ids the servers are still stored, just
    // without links.
    for (int64_t domainId : domainIds) Link(domainId, localId);
  }
}

void EmailProviderProvider::SyncEmailProviderInstructions(
    const std::vector<resp::EmailProviderInstruction>& instructions) const {
  // An empty list is not read as "delete everything": the stored instructions stay as they are.
  if (instructions.empty()) return;
  std::vector<int64_t> keep;
  for (const auto& in : instructions) {
    // Recorded before the row is written, so a failed update cannot get the old row deleted below.
    // With 1, 2 and 3 stored and 2, 3 and 4 received, 2 and 3 are compared, 4 is inserted and 1 is
    // removed.
    keep.push_back(in.Id);
    auto found = GetEmailProviderInstructionByServerId(in.Id);
    if (found.ok()) {
      auto row = found.value;
      // Writes only when one of the three texts differs, so repeating the sync with unchanged data
      // updates no row.
      if (row.DeviceType != in.DeviceType || row.ServerType != in.ServerType || row.Content != in.Content) {
        row.DeviceType = in.DeviceType;
        row.ServerType = in.ServerType;
        row.Content = in.Content;
        if (auto err = orm::UpdateColumnsById(row, {"DeviceType", "ServerType", "Content"}))
          base::logs::Error("UpdateEmailProviderInstructionById failed", err.message());
      }
      continue;
    }
    EmailProviderInstruction row;
    row.ServerId = in.Id;
    row.EmailProviderProviderServerId = in.EmailProviderProviderId;
    row.DeviceType = in.DeviceType;
    row.ServerType = in.ServerType;
    row.Content = in.Content;
    row.CreatedAt = in.CreatedAt.Text;
    row.UpdatedAt = in.UpdatedAt.Text;
    auto id = InsertOrReread(row, [&] { return GetEmailProviderInstructionByServerId(in.Id); });
    if (!id.ok()) {
      base::logs::Error("AddEmailProviderInstruction failed", id.err.message());
    } else {
      base::logs::Info("AddEmailProviderInstruction success", id.value);
    }
  }
  // Failure is logged by the deletion itself; the kept rows are current.
  (void)DeleteEmailProviderInstructionsByEmailProviderProviderServerId(ServerId, keep);
}

void SyncPopularEmailProviders(ServiceUser& as) {
  base::logs::Info("SyncPopularEmailProviders started");
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPopularEmailProviders(tokens.Access, tokens.Refresh, status);
  // Kept whatever the answer: the old refresh token is spent.
  as.StoreRenewed(reply.NewAccessToken);
  const auto* list = reply.Get<std::vector<resp::EmailProvider>>();
  // This call succeeds with 200, whereas the single lookup expects 201. On any other outcome the
  // tables are left untouched.
  if (status != 200 || !list || list->empty()) return;
  for (const auto& record : *list) {
    bool saved = false;
    auto provider = FindOrAddProvider(record.Provider, saved);
    // Without a stored provider row its domains, servers and instructions are skipped too; the
    // remaining records are still processed.
    if (!saved) continue;
    // Must run before the servers are synced: the local ids it returns are what the servers get
    // linked to.
    auto domainIds = provider.SyncEmailProviderDomains(record.Domains);
    provider.SyncEmailProviderServers(domainIds, record.Servers);
    provider.SyncEmailProviderInstructions(record.Provider.Instructions);
  }
  base::logs::Info("SyncPopularEmailProviders completed");
}

}  // namespace models
