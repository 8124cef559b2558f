/*
 * Creates a named random secret on first request and afterwards reads it back, storing it only in
 * sealed form; look-up and creation share one transaction.
 */
#include "models/keys/sealed_secret.h"

#include <sys/random.h>

#include <cstdio>

#include "orm/crud.h"
#include "orm/db.h"
#include "platform/secret_store.h"

namespace models {

const orm::Model<SealedSecret>& ModelOf(orm::Tag<SealedSecret>) {
  using M = SealedSecret;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("Name", &M::Name, {orm::Size(128), orm::Unique()})
        .Col("Sealed", &M::Sealed);
    return m;
  }();
  return model;
}

ktl::Result<std::string> InstallationSecret(const std::string& name) {
  std::string sealed;
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto stored = orm::GetOneBy<SealedSecret>("name", orm::Value(name));
    if (stored.ok()) {
      sealed = stored.value.Sealed;
      return {};
    }
    // Only a missing row leads to a new secret. Any other read error is passed on, because keys
    // may already be locked with the existing one.
    if (!orm::IsNoRows(stored.err)) return stored.err;
    unsigned char bytes[32];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      return ktl::Error("installation secret: no random bytes");
    std::string hex;
    // Two digits and the terminating NUL: byte 10 becomes "0a", so 32 bytes give 64 characters.
    char two[3];
    for (unsigned char b : bytes) {
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    auto made = platform::SecretStore::Default().Seal(hex);
    if (!made.ok()) return made.err;
    SealedSecret row{0, name, made.value};
    if (auto e = orm::Insert(row).err) return e;
    sealed = made.value;
    return {};
  });
  if (err) return err;
  return platform::SecretStore::Default().Open(sealed);
}

}  // namespace models
