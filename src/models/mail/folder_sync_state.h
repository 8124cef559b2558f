#pragma once
// Table folder_sync_state: what message synchronisation must remember of a
// folder between runs and must not lose to a whole-row write of the folder
// (the REST API's order, a rename): the server's UIDVALIDITY the stored UIDs
// belong to, and the watermark, the highest UID of the last window that was
// stored completely. One row per folder; the folder's deletion removes it.
#include <cstdint>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct FolderSyncState {
  int64_t Id = 0;
  int64_t FolderId = 0;  // unique
  uint32_t UidValidity = 0;
  uint32_t Watermark = 0;

  static std::string TableName() { return "folder_sync_state"; }
};

const orm::Model<FolderSyncState>& ModelOf(orm::Tag<FolderSyncState>);

// The folder's state; a zero state (Id 0) when none is stored.
ktl::Result<FolderSyncState> GetFolderSyncState(int64_t folderId);
// Inserts or replaces the folder's state.
ktl::Error SaveFolderSyncState(const FolderSyncState& state);
// No error when there was none.
ktl::Error DeleteFolderSyncState(int64_t folderId);

}  // namespace models
