/*
 * Maps the per-folder synchronisation record to its table and reads, upserts and deletes that
 * record by folder id.
 */
#include "models/mail/folder_sync_state.h"

#include "orm/db.h"
#include "orm/rows.h"

namespace models {

const orm::Model<FolderSyncState>& ModelOf(orm::Tag<FolderSyncState>) {
  using M = FolderSyncState;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("FolderId", &M::FolderId, {orm::Unique()})
        .Col("UidValidity", &M::UidValidity)
        .Col("Watermark", &M::Watermark);
    return m;
  }();
  return model;
}

ktl::Result<FolderSyncState> GetFolderSyncState(int64_t folderId) {
  auto row = orm::GetOneBy<FolderSyncState>("FolderId", orm::Value(folderId));
  // A folder without a row is no error. Its UidValidity of 0 reads as "none recorded yet", which
  // the IDLE listener accepts for flag updates.
  if (row.err && orm::IsNoRows(row.err)) return FolderSyncState{0, folderId, 0, 0};
  return row;
}

ktl::Error SaveFolderSyncState(const FolderSyncState& state) {
  // state.Id is not written: the conflict on folder_id picks the row, so a zero state from
  // GetFolderSyncState can be filled in and saved as it is.
  return orm::Exec(
      "INSERT INTO folder_sync_state (folder_id, uid_validity, watermark) VALUES (?, ?, ?) "
      "ON CONFLICT(folder_id) DO UPDATE SET uid_validity = excluded.uid_validity, watermark = excluded.watermark",
      {orm::Value(state.FolderId), orm::Value(int64_t{state.UidValidity}), orm::Value(int64_t{state.Watermark})});
}

ktl::Error DeleteFolderSyncState(int64_t folderId) {
  return orm::Exec("DELETE FROM folder_sync_state WHERE folder_id = ?", {orm::Value(folderId)});
}

}  // namespace models
