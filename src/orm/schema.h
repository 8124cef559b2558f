#pragma once
// Schema synchronisation: brings the database up to the registered models.
// Missing tables are created, missing columns added and missing indexes
// created; nothing is ever dropped or altered otherwise, so data already
// stored stays where it is. A column added to an existing table takes its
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

}  // namespace orm
