#pragma once
// The local copy of the service's catalogue of mail providers: providers,
// their mail domains, their IMAP and SMTP servers, the links between domains
// and servers, and the setup instructions shown to the user. Every row but a
// link carries the service's id of its record (ServerId); providers, domains,
// servers and instructions name their provider by the provider's service id,
// the links use local row ids.
//
// Rows arrive from a lookup of one domain the cache cannot answer (it asks
// the service and stores the answer) and from the mirror of the service's
// list of popular providers. Both run on many threads at once without a lock
// held across the service call: unique indexes on the service ids, the domain
// name and the link pair make a racing second insert fail, and the writer
// then reads the row the first one stored.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ktl_api_sdk/response/records.h"
#include "models/accounts/service_tokens.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct EmailProviderInstruction {
  int64_t Id = 0;
  int64_t ServerId = 0;
  int64_t EmailProviderProviderServerId = 0;
  std::string DeviceType;  // "any" and "web" are shown by this program
  std::string ServerType;  // "incoming", "outgoing" or "both"
  std::string Content;
  std::string CreatedAt = {};
  std::string UpdatedAt = {};
};

struct EmailProviderProvider {
  int64_t Id = 0;
  std::string Name;  // the provider id an account's settings record (EmailProvider)
  int64_t ServerId = 0;
  std::string CreatedAt = {};
  std::string UpdatedAt = {};

  // (incoming text, outgoing text) for the web interface: the provider's
  // "any" and "web" instructions, a "both" row filling the two; a later row
  // replaces an earlier one. Two empty texts when the read fails.
  std::pair<std::string, std::string> GetInstructionsForWeb() const;

  // The mirror's three steps for this provider's record of the service.
  // Domains: answers the local ids of the rows, in record order.
  std::vector<int64_t> SyncEmailProviderDomains(
      const std::vector<ktl_api_sdk::response::EmailProviderDomain>& domains) const;
  // Servers: new ones are stored; every server of the record, new or already
  // cached (whose fields stay as cached), is linked to every domain id.
  void SyncEmailProviderServers(const std::vector<int64_t>& domainIds,
                                const std::vector<ktl_api_sdk::response::EmailProviderServer>& servers) const;
  // Instructions: an empty list keeps the cached rows; otherwise the listed
  // ones are stored or updated and the provider's others deleted.
  void SyncEmailProviderInstructions(
      const std::vector<ktl_api_sdk::response::EmailProviderInstruction>& instructions) const;
};

struct EmailProviderServer {
  int64_t Id = 0;
  int64_t ServerId = 0;
  int64_t EmailProviderProviderServerId = 0;
  std::string ServerType;  // "imap" or "smtp" as stored; "Incoming"/"Outgoing" in a lookup's answer
  std::string Host;
  int64_t Port = 0;
  std::string SocketType;  // a security label of the account settings
  std::string Authentications;
  std::string Usernames;
  std::string CreatedAt = {};
  std::string UpdatedAt = {};
};

struct EmailProviderServerDomain {
  int64_t Id = 0;
  int64_t EmailProviderDomainId = 0;
  int64_t EmailProviderServerId = 0;
};

// The lookup's answer: "incoming" and "outgoing", one server each.
using EmailProviderServerMap = std::map<std::string, EmailProviderServer>;

// The candidates of one domain, tried in list order.
struct EmailProviderCandidates {
  std::vector<EmailProviderServer> Incoming;
  std::vector<EmailProviderServer> Outgoing;
};

struct EmailProviderDomain {
  int64_t Id = 0;
  std::string Name;  // lower-cased
  int64_t ServerId = 0;  // 0 for a row a lookup stored until a mirror lists it
  int64_t EmailProviderProviderServerId = 0;
  std::string CreatedAt = {};
  std::string UpdatedAt = {};

  // The servers linked to this row; the guessed server fills a missing
  // direction. No linked server: no entry (empty lists) and no error.
  ktl::Result<EmailProviderServerMap> GetEmailProviderConfig() const;
  ktl::Result<EmailProviderCandidates> GetEmailProviderConfigs() const;
};

const orm::Model<EmailProviderProvider>& ModelOf(orm::Tag<EmailProviderProvider>);
const orm::Model<EmailProviderDomain>& ModelOf(orm::Tag<EmailProviderDomain>);
const orm::Model<EmailProviderServer>& ModelOf(orm::Tag<EmailProviderServer>);
const orm::Model<EmailProviderServerDomain>& ModelOf(orm::Tag<EmailProviderServerDomain>);
const orm::Model<EmailProviderInstruction>& ModelOf(orm::Tag<EmailProviderInstruction>);

ktl::Result<int64_t> AddEmailProviderProvider(EmailProviderProvider& m);
ktl::Result<int64_t> AddEmailProviderDomain(EmailProviderDomain& m);
ktl::Result<int64_t> AddEmailProviderServer(EmailProviderServer& m);
ktl::Result<int64_t> AddEmailProviderServerDomain(EmailProviderServerDomain& m);
ktl::Result<int64_t> AddEmailProviderInstruction(EmailProviderInstruction& m);
ktl::Error UpdateEmailProviderDomainById(const EmailProviderDomain& m);
ktl::Error UpdateEmailProviderInstructionById(const EmailProviderInstruction& m);
ktl::Result<orm::List<EmailProviderServer>> GetAllEmailProviderServer(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit);

// Row lookups by exact equality; the missing-row error when there is none.
// A domain name is lower-cased before it is compared, as it is stored.
ktl::Result<EmailProviderDomain> GetEmailProviderDomainByName(const std::string& name);
ktl::Result<EmailProviderProvider> GetEmailProviderProviderByName(const std::string& name);
ktl::Result<EmailProviderProvider> GetEmailProviderProviderByServerId(int64_t serverId);
ktl::Result<EmailProviderServer> GetEmailProviderServerByServerId(int64_t serverId);
ktl::Result<EmailProviderInstruction> GetEmailProviderInstructionByServerId(int64_t serverId);
ktl::Result<EmailProviderServerDomain> GetEmailProviderServerDomainByDomainIdServerId(int64_t serverId,
                                                                                      int64_t domainId);
// Deletes the provider's instruction rows whose service id is not kept;
// nothing when `keep` is empty.
ktl::Error DeleteEmailProviderInstructionsByEmailProviderProviderServerId(int64_t providerServerId,
                                                                          const std::vector<int64_t>& keep);

// The guessed server "mail." + domain: incoming ("incoming" or "imap", any
// case) on 993, outgoing ("outgoing" or "smtp") on 465, both "SSL/TLS"; an
// empty record for any other type. Never stored.
EmailProviderServer GetDefaultEmailProviderServer(const std::string& serverType, const std::string& domain);

// The servers of one mail domain: from the cache when the domain is cached
// with linked servers, else from the service (stored for next time), else
// the guessed servers. `as` is the user whose service tokens the call sends
// and who keeps a renewed pair.
ktl::Result<EmailProviderServerMap> GetEmailProviderConfigByKtlApi(ServiceUser& as, const std::string& domain);
ktl::Result<EmailProviderCandidates> GetEmailProviderConfigsByKtlApi(ServiceUser& as, const std::string& domain);

// Mirrors the service's popular providers into the cache.
void SyncPopularEmailProviders(ServiceUser& as);

}  // namespace models
