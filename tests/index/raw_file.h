// Direct access to an index file for tests: what is really stored, and damage to it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace mivo::index::testing {

// The rows of one bucket in stored order, or in the order SQLite iterates them.
inline std::vector<std::pair<std::string, std::string>> RawRows(const std::string& file,
                                                                const std::string& table) {
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string sql = "SELECT key, value FROM " + table;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    auto col = [&](int i) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(st, i));
    };
    rows.emplace_back(col(0), col(1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Stores a raw value, bypassing the index (which must not hold the file open).
inline void RawPut(const std::string& file, const std::string& table, const std::string& key,
                   const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string sql = "INSERT OR REPLACE INTO " + table + " (key, value) VALUES (?1, ?2)";
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Runs SQL on the file, bypassing the index (which must not hold the file open).
inline void RawExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
      << (msg != nullptr ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

}  // namespace mivo::index::testing
