#pragma once
// Maps a record (its fields() list) to table rows: the column list of a SELECT, reading
// a result row into the record, and INSERT / UPDATE of a whole record with its hooks.

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "store/cipher.hpp"
#include "store/records.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace tuv::store::rows {

// The record's primary key is its first field, named "id".
template <class T>
Arg KeyOf(const T& rec) {
  return Arg(rec.id);
}

template <class T>
std::string SelectColumns() {
  std::string cols;
  T probe;
  auto v = [&](std::string_view name, auto&, ColKind = ColKind::Plain) {
    if (!cols.empty()) cols += ",";
    cols += Quote(name);
  };
  probe.fields(v);
  return cols;
}

// GCC 12 reports the string moves of the error assignments below as out of bounds once
// libstdc++ comes from the precompiled header (its code then counts as ours).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

// Reads the current row of st into rec; columns the statement lacks keep their value.
template <class T>
Result<void> Read(Database& db, Stmt& st, T& rec) {
  Result<void> result = ok();
  auto v = [&](std::string_view name, auto& field, ColKind kind = ColKind::Plain) {
    if (!result) return;
    const int i = st.ColumnIndex(name);
    if (i < 0) return;
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, bool>) {
      field = st.Int(i) != 0;
    } else if constexpr (std::is_integral_v<F>) {
      field = static_cast<F>(st.Int(i));
    } else if constexpr (std::is_same_v<F, Time>) {
      if (st.IsNull(i)) {
        result = fail("pkg: can not convert <nil> to timestamptz");
        return;
      }
      auto t = Time::ParseDb(st.Text(i));
      if (!t) {
        result = fail(t.error());
        return;
      }
      field = *t;
    } else {
      field = st.Text(i);
      if (kind == ColKind::Secret && db.cipher()) {
        auto plain = db.cipher()->Open(field);
        if (!plain) {
          // A secret sealed under another key is unreadable; the row itself stays usable.
          log::error("open sealed column", {{"column", name}, {"err", plain.error().message()}});
          field.clear();
        } else {
          field = std::move(*plain);
        }
      }
    }
  };
  rec.fields(v);
  return result;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct ColumnValue {
  std::string name;
  Arg value;
};

// The values to write: a zero Time of a Time column is left out (its default or its
// stored value stays), secrets are sealed.
template <class T>
Result<std::vector<ColumnValue>> Values(Database& db, const T& rec) {
  std::vector<ColumnValue> out;
  Result<void> result = ok();
  T& r = const_cast<T&>(rec);  // fields() is shared with Read; nothing is written here
  auto v = [&](std::string_view name, auto& field, ColKind kind = ColKind::Plain) {
    if (!result) return;
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, Time>) {
      if (kind != ColKind::Stamp && field.IsZero()) return;
      out.push_back({std::string(name), Arg(field.DbText())});
    } else if constexpr (std::is_same_v<F, std::string>) {
      if (kind == ColKind::Secret && db.cipher()) {
        auto sealed = db.cipher()->Seal(field);
        if (!sealed) {
          result = fail(sealed.error());
          return;
        }
        out.push_back({std::string(name), Arg(std::move(*sealed))});
      } else {
        out.push_back({std::string(name), Arg(field)});
      }
    } else {
      out.push_back({std::string(name), Arg(field)});
    }
  };
  r.fields(v);
  if (!result) return fail(result.error());
  return out;
}

template <class T>
Result<void> Insert(Database& db, T& rec) {
  if constexpr (requires(T& t) { t.BeforeCreate(); }) rec.BeforeCreate();
  auto vals = Values(db, rec);
  if (!vals) return fail(vals.error());
  constexpr bool auto_key = std::is_integral_v<decltype(rec.id)>;
  std::string cols, marks;
  Args args;
  for (auto& cv : *vals) {
    if constexpr (auto_key) {
      if (cv.name == "id" && rec.id == 0) continue;
    }
    if (!cols.empty()) {
      cols += ",";
      marks += ",";
    }
    cols += Quote(cv.name);
    marks += "?";
    args.push_back(std::move(cv.value));
  }
  // The stored row is read back, so the record carries its new key and the column
  // defaults it left to the table.
  const std::string head = "INSERT INTO " + Quote(T::Table().name);
  const std::string sql = (cols.empty() ? head + " DEFAULT VALUES" : head + " (" + cols + ") VALUES (" + marks + ")") +
                          " RETURNING " + SelectColumns<T>();
  Result<void> read = ok();
  auto s = db.Query(sql, args, [&](Stmt& st) -> Result<void> {
    read = Read(db, st, rec);
    return ok();
  });
  if (!s) return s;
  return read;
}

// Writes every column of the record by its key, except those named in skip.
template <class T>
Result<void> Update(Database& db, T& rec, std::initializer_list<std::string_view> skip = {}) {
  if constexpr (requires(T& t) { t.BeforeUpdate(); }) rec.BeforeUpdate();
  auto vals = Values(db, rec);
  if (!vals) return fail(vals.error());
  std::string sets;
  Args args;
  for (auto& cv : *vals) {
    if (cv.name == "id" || std::find(skip.begin(), skip.end(), cv.name) != skip.end()) continue;
    if (!sets.empty()) sets += ",";
    sets += Quote(cv.name) + "=?";
    args.push_back(std::move(cv.value));
  }
  args.push_back(KeyOf(rec));
  auto r = db.Exec("UPDATE " + Quote(T::Table().name) + " SET " + sets + " WHERE \"id\"=?", args);
  if (!r) return fail(r.error());
  return ok();
}

// Runs a SELECT of whole records (the statement selects SelectColumns<T>()).
template <class T>
Result<std::vector<T>> Select(Database& db, const std::string& sql, std::span<const Arg> args) {
  std::vector<T> out;
  auto s = db.Query(sql, args, [&](Stmt& st) -> Result<void> {
    T rec;
    if (auto r = Read(db, st, rec); !r) return r;
    out.push_back(std::move(rec));
    return ok();
  });
  if (!s) return fail(s.error());
  return out;
}

}  // namespace tuv::store::rows
