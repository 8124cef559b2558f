#pragma once
// Schema synchronisation: brings the database up to the registered models.
// Missing tables are created, missing columns added and missing indexes
// created; nothing is ever dropped or altered otherwise, so data already
// stored stays where it is. Expression and partial indexes and triggers are
// kept under their names: one whose stored text differs from the model's is
// dropped and made again (they hold no data of their own). A column added to an existing table takes its
// declared default, else the zero of its type ('' or 0), in existing rows.
#include <string>

#include "base/error.h"
#include "orm/model.h"

namespace orm {

// Synchronises every registered table; the first failing statement ends it
// and is answered (each table's changes are all-or-nothing).
ktl::Error SyncSchema();
ktl::Error SyncTable(const TableDef& table);

// The statements, for diagnostics and tests.
std::string CreateTableSql(const TableDef& table);
std::string ColumnSql(const ColumnDef& column);
std::string ShapedIndexName(const TableDef& table, const IndexDef& index);
std::string ShapedIndexSql(const TableDef& table, const IndexDef& index);

}  // namespace orm
