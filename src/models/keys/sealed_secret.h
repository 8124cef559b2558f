#pragma once
// Table sealed_secret: secrets this installation makes for itself and keeps
// sealed with the secret store, one per name (the passphrase of the
// e-mail-password key pairs, say). Only sealed text rests in the table.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "orm/model.h"

namespace models {

struct SealedSecret {
  int64_t Id = 0;
  std::string Name;    // what the secret is for; unique
  std::string Sealed;  // the secret sealed with the secret store

  static std::string TableName() { return "sealed_secret"; }
};

const orm::Model<SealedSecret>& ModelOf(orm::Tag<SealedSecret>);

// The secret of that name, opened; made (64 random hex digits) and stored
// sealed on first use. Two first users get the same secret. A stored secret
// that the secret store no longer opens is an error, never a new secret.
ktl::Result<std::string> InstallationSecret(const std::string& name);

}  // namespace models
