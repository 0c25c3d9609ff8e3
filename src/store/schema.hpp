#pragma once
// Table declarations and their migration. A table is declared once (columns in order,
// declared type, NOT NULL, default, comment) and Migrate brings the file up to it:
// a missing table is created, a table that lacks columns is rebuilt with them, keeping
// every row and every column it already had.
//
// Other modules declare their tables the same way and call Migrate with them.

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace tuv::store {

struct Column {
  std::string name;
  std::string type;          // declared type: integer, text, numeric, datetime, jsonb
  bool not_null = true;
  std::string default_sql;   // the DEFAULT expression as written; empty: none
  std::string comment;       // kept as an SQL comment in the CREATE statement
  bool primary_key = false;
  bool autoincrement = false;
  bool unique = false;

  std::string Declaration() const;  // "name" type [constraints]
};

// Column helpers for the common shapes.
Column IdColumn();                                            // integer PRIMARY KEY AUTOINCREMENT
Column TextKeyColumn(std::string name, std::string comment = {});  // text PRIMARY KEY
Column IntColumn(std::string name, std::string comment = {});      // integer NOT NULL DEFAULT 0
Column TextColumn(std::string name, std::string comment = {});     // text NOT NULL DEFAULT ''
Column BoolColumn(std::string name, std::string comment = {});     // numeric NOT NULL DEFAULT FALSE
Column TimeColumn(std::string name, std::string comment = {});     // datetime NOT NULL DEFAULT CURRENT_TIMESTAMP

struct TableDef {
  std::string name;
  std::vector<Column> columns;

  // The CREATE TABLE statement, one column per line with its comment.
  std::string CreateSql() const { return CreateSql(name); }
  std::string CreateSql(const std::string& as_name) const;
  const Column* Find(const std::string& column) const;
};

// Quotes an identifier for SQL ("name", inner quotes doubled).
std::string Quote(std::string_view ident);

// Tables of other modules (accounts, captchas) that OpenDB migrates after its own,
// in the order registered. The declaration must outlive the process's use of it (a
// function-local static, as the tables below).
void RegisterTable(const TableDef& table);
std::vector<const TableDef*> RegisteredTables();

Result<void> Migrate(Database& db, const TableDef& table);
Result<void> Migrate(Database& db, std::span<const TableDef* const> tables);

// The tables of the management records.
const TableDef& OrganizesTable();
const TableDef& DevicesTable();
const TableDef& TunnelsTable();
const TableDef& HostsTable();
const TableDef& DeviceLogsTable();
const TableDef& SysLogsTable();
const TableDef& GroupsTable();
const TableDef& P2PsTable();
const TableDef& UniqueIDsTable();

}  // namespace tuv::store
