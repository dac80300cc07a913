// Store: the key-value file behind an Index, on SQLite.
//
// Each bucket is a table `key BLOB PRIMARY KEY, value BLOB`, WITHOUT ROWID but for kSnapshot (see
// ReadInto), so scans run in the byte order of the keys. The buckets kBinaryEntries and
// kEntrySummaries shadow kEntries: the file's own triggers delete their rows for a key whenever
// the kEntries row of that key is written or deleted, by this program or any other, so a row
// there is never older than its entry. (Put the entry first, then its binary forms.) Likewise the
// bucket kSnapshot, which holds at most one value made from all entries, is emptied whenever any
// entry is written or deleted.
//
// The file is created with mode 0600 and kept by one writer for as long as its Store lives, by an
// flock on the lock file beside it (the file's name and kIndexLockSuffix). Another process (or
// another Store in this one) opening it then gets it read-only: it reads what the writer
// committed, under SQLite's locks, and its Update fails with ErrIndexReadOnly. A holder of
// SQLite's own lock is waited for at most `lock_timeout`, by every transaction.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivo::index {

enum class Bucket {
  kEntries = 0,
  kCheckpoints = 1,
  kBinaryEntries = 2,
  kEntrySummaries = 3,
  kSnapshot = 4,
};

// The operations of one open transaction.
class Txn {
 public:
  // Return false from a scan callback to stop early.
  using ScanFn = std::function<bool(std::string_view key, std::string_view value)>;

  [[nodiscard]] virtual std::expected<std::optional<std::string>, Error> Get(
      Bucket b, std::string_view key) = 0;
  // Replaces the value of an existing key.
  virtual Error Put(Bucket b, std::string_view key, std::string_view value) = 0;
  virtual Error Delete(Bucket b, std::string_view key) = 0;
  // Every key that begins with `prefix` (all keys for an empty prefix), in byte order.
  virtual Error ScanPrefix(Bucket b, std::string_view prefix, const ScanFn& fn) = 0;
  // Every key with the size of its value, in byte order, without reading the values.
  using SizeFn = std::function<void(std::string_view key, size_t size)>;
  virtual Error ScanSizes(Bucket b, const SizeFn& fn) = 0;
  // Copies the value of `key` into the room that `room` returns for its size, for a value too
  // large to copy twice (kSnapshot's is read straight from the file); false when there is no
  // such key.
  using RoomFn = std::function<void*(size_t size)>;
  [[nodiscard]] virtual std::expected<bool, Error> ReadInto(Bucket b, std::string_view key,
                                                            const RoomFn& room) = 0;

 protected:
  ~Txn() = default;
};

// What Update of a read-only Store returns.
extern const Error ErrIndexReadOnly;

class Store {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Store>, Error> Open(
      const std::string& fname, std::chrono::milliseconds lock_timeout);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `fn` in one write transaction: committed when it returns no error, rolled back otherwise
  // (its error is returned).
  Error Update(const std::function<Error(Txn&)>& fn);
  // Runs `fn` in one read transaction.
  Error View(const std::function<Error(Txn&)>& fn);
  // View for a read of much of the file: it reads the file through a memory map, which costs far
  // fewer system calls than reading page by page.
  Error BulkView(const std::function<Error(Txn&)>& fn);

  // Another Store kept the file when this one was opened: this one only reads.
  bool ReadOnly() const;

 private:
  class Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mivo::index
