#include "index/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/own_file.h"
#include "core/path.h"
#include "core/program_files.h"

namespace mivo::index {

namespace {

constexpr std::array<const char*, 5> kTables = {"entries", "checkpoints", "entries_binary",
                                               "entries_summary", "entries_snapshot"};
// The one table with rowids, so that its large value can be read with SQLite's blob reader,
// which copies it straight out of the file rather than into a buffer of SQLite's first.
constexpr size_t kRowidTable = static_cast<size_t>(Bucket::kSnapshot);
// The tables that shadow "entries", row for row.
constexpr std::array<const char*, 2> kShadows = {"entries_binary", "entries_summary"};

enum Stmt {
  kGet,
  kRowid,
  kPut,
  kDelete,
  kScanAll,
  kScanFrom,
  kScanRange,
  kScanSizes,
  kStmtCount
};

std::string StmtSQL(Stmt s, size_t table) {
  std::string t = kTables[table];
  switch (s) {
    case kGet:
      return "SELECT value FROM " + t + " WHERE key = ?1";
    case kRowid:
      return "SELECT " + std::string(table == kRowidTable ? "rowid" : "NULL") + " FROM " + t +
             " WHERE key = ?1";
    case kPut:
      return "INSERT OR REPLACE INTO " + t + " (key, value) VALUES (?1, ?2)";
    case kDelete:
      return "DELETE FROM " + t + " WHERE key = ?1";
    case kScanAll:
      return "SELECT key, value FROM " + t + " ORDER BY key";
    case kScanFrom:
      return "SELECT key, value FROM " + t + " WHERE key >= ?1 ORDER BY key";
    case kScanRange:
      return "SELECT key, value FROM " + t + " WHERE key >= ?1 AND key < ?2 ORDER BY key";
    case kScanSizes:
      // length() of a column is answered from the record header, without reading the value.
      return "SELECT key, length(value) FROM " + t + " ORDER BY key";
    case kStmtCount:
      break;
  }
  return {};
}

// The smallest key above every key that begins with `prefix`; empty when there is none (the
// prefix is empty or all 0xff bytes).
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

void BindBlob(sqlite3_stmt* st, int i, std::string_view v) {
  // A null pointer would bind SQL NULL instead of an empty blob.
  sqlite3_bind_blob(st, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

std::string_view ColumnBlob(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_blob(st, i);
  int n = sqlite3_column_bytes(st, i);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

// Resets a statement on every way out of its use.
struct Using {
  explicit Using(sqlite3_stmt* s) : st(s) {}
  ~Using() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  sqlite3_stmt* st;
};

}  // namespace

class Store::Impl final : public Txn {
 public:
  Impl(std::string fname, sqlite3* db, int lock_fd, bool read_only)
      : fname_(std::move(fname)), db_(db), lock_fd_(lock_fd), read_only_(read_only) {}
  ~Impl() {
    for (auto& per_table : stmts_) {
      for (sqlite3_stmt* s : per_table) sqlite3_finalize(s);
    }
    sqlite3_close_v2(db_);
    ::close(lock_fd_);  // the lock goes last, when nothing of the file is open any more
  }

  bool read_only() const { return read_only_; }

  Error Fail(std::string_view what) const {
    return Errorf("index {}: {}", what, sqlite3_errmsg(db_));
  }

  Error Exec(const char* sql, std::string_view what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(what);
    return {};
  }

  Error Prepare() {
    for (size_t t = 0; t < kTables.size(); ++t) {
      for (int s = 0; s < kStmtCount; ++s) {
        std::string sql = StmtSQL(static_cast<Stmt>(s), t);
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmts_[t][s],
                               nullptr) != SQLITE_OK) {
          return Fail("prepare");
        }
      }
    }
    return {};
  }

  Error Transaction(const char* begin, const std::function<Error(Txn&)>& fn) {
    if (Error err = Exec(begin, "begin transaction")) return err;
    Error err = fn(*this);
    if (!err && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      err = Fail("commit");
    }
    if (err && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return err;
  }

  Error MappedTransaction(const std::function<Error(Txn&)>& fn) {
    // Only for this transaction: while the file is mapped a failing disk is a fatal signal
    // rather than an error, so every other read goes through read(2). Failing to map is no
    // failure: the pages are read as usual.
    sqlite3_exec(db_, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
    Error err = Transaction("BEGIN", fn);
    sqlite3_exec(db_, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
    return err;
  }

  std::expected<std::optional<std::string>, Error> Get(Bucket b, std::string_view key) override {
    Using u(stmt(b, kGet));
    BindBlob(u.st, 1, key);
    int rc = sqlite3_step(u.st);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(Fail("get"));
    return std::string(ColumnBlob(u.st, 0));
  }

  Error Put(Bucket b, std::string_view key, std::string_view value) override {
    Using u(stmt(b, kPut));
    BindBlob(u.st, 1, key);
    BindBlob(u.st, 2, value);
    if (sqlite3_step(u.st) != SQLITE_DONE) return Fail("put");
    return {};
  }

  Error Delete(Bucket b, std::string_view key) override {
    Using u(stmt(b, kDelete));
    BindBlob(u.st, 1, key);
    if (sqlite3_step(u.st) != SQLITE_DONE) return Fail("delete");
    return {};
  }

  Error ScanPrefix(Bucket b, std::string_view prefix, const ScanFn& fn) override {
    std::string end = PrefixEnd(prefix);
    Stmt which = prefix.empty() ? kScanAll : end.empty() ? kScanFrom : kScanRange;
    Using u(stmt(b, which));
    if (which != kScanAll) BindBlob(u.st, 1, prefix);
    if (which == kScanRange) BindBlob(u.st, 2, end);
    for (;;) {
      int rc = sqlite3_step(u.st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail("scan");
      if (!fn(ColumnBlob(u.st, 0), ColumnBlob(u.st, 1))) return {};
    }
  }

  Error ScanSizes(Bucket b, const SizeFn& fn) override {
    Using u(stmt(b, kScanSizes));
    for (;;) {
      int rc = sqlite3_step(u.st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail("scan");
      fn(ColumnBlob(u.st, 0), static_cast<size_t>(sqlite3_column_int64(u.st, 1)));
    }
  }

  std::expected<bool, Error> ReadInto(Bucket b, std::string_view key, const RoomFn& room) override {
    if (static_cast<size_t>(b) != kRowidTable) {
      Using u(stmt(b, kGet));
      BindBlob(u.st, 1, key);
      int rc = sqlite3_step(u.st);
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return std::unexpected(Fail("get"));
      std::string_view value = ColumnBlob(u.st, 0);
      if (!value.empty()) std::memcpy(room(value.size()), value.data(), value.size());
      return true;
    }
    sqlite3_int64 rowid = 0;
    {
      Using u(stmt(b, kRowid));
      BindBlob(u.st, 1, key);
      int rc = sqlite3_step(u.st);
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return std::unexpected(Fail("get"));
      rowid = sqlite3_column_int64(u.st, 0);
    }
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", kTables[kRowidTable], "value", rowid, 0, &blob) !=
        SQLITE_OK) {
      sqlite3_blob_close(blob);
      return std::unexpected(Fail("open value"));
    }
    const int size = sqlite3_blob_bytes(blob);
    int rc = SQLITE_OK;
    if (size > 0) rc = sqlite3_blob_read(blob, room(static_cast<size_t>(size)), size, 0);
    if (rc != SQLITE_OK) {
      Error err = Fail("read value");
      sqlite3_blob_close(blob);
      return std::unexpected(err);
    }
    sqlite3_blob_close(blob);
    return true;
  }

  const std::string& fname() const { return fname_; }
  sqlite3* db() const { return db_; }

 private:
  sqlite3_stmt* stmt(Bucket b, Stmt s) const { return stmts_[static_cast<size_t>(b)][s]; }

  std::string fname_;
  sqlite3* db_;
  int lock_fd_;  // holds the flock on the lock file, unless read_only_
  const bool read_only_;
  std::array<std::array<sqlite3_stmt*, kStmtCount>, kTables.size()> stmts_{};
};

std::expected<std::unique_ptr<Store>, Error> Store::Open(const std::string& fname,
                                                         std::chrono::milliseconds lock_timeout) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Errorf("open index {}: {}", fname, why));
  };
  constexpr std::string_view kInUse = "the file is in use by another process (database is locked)";
  // SQLite's own locks are POSIX record locks, which this process loses the moment any of its
  // descriptors of the file is closed, such as by a tool that reads the file. The lock that
  // keeps a second program out is therefore an flock on a file of its own, held until the Store
  // is gone.
  std::string lock_name = fname + std::string(kIndexLockSuffix);
  // Neither this lock nor the file may be a link planted by a repository's author: it would
  // create or rewrite a file elsewhere.
  auto lock_file = OpenOwnFile(lock_name, O_RDWR | O_CREAT, 0600);
  if (!lock_file) return fail(lock_file.error().Text());
  bool read_only = false;
  if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("{}: {}", lock_name, std::strerror(errno)));
    read_only = true;  // another instance keeps it: this one reads what that one writes
  }
  // SQLite opens its journals beside the file, following links.
  for (std::string_view suffix : kIndexCompanionSuffixes) {
    if (suffix == kIndexLockSuffix) continue;
    if (Error err = CheckOwnFileIfPresent(fname + std::string(suffix))) return fail(err.Text());
  }
  if (!read_only) {
    // Created here rather than by SQLite, which would create it readable by everyone.
    auto file = OpenOwnFile(fname, O_RDWR | O_CREAT, 0600);
    if (!file) return fail(file.error().Text());
    struct stat st {};
    if (::fstat(file->get(), &st) == 0 && st.st_size == 0) ::fchmod(file->get(), 0600);
  }

  // SQLite's NOFOLLOW refuses a link anywhere in the path, but only the file's own name is ours
  // to distrust: the directory is where the user chose to work, and may be reached through a
  // link. (Absolute, the path is never read as a URI with options, as "file:..." would be.)
  std::unique_ptr<char, decltype(&std::free)> dir(::realpath(PathDir(fname).c_str(), nullptr),
                                                  &std::free);
  if (dir == nullptr) return fail(fmt::format("{}: {}", PathDir(fname), std::strerror(errno)));
  std::string path = PathJoin({dir.get(), PathBase(fname)});
  sqlite3* db = nullptr;
  if (read_only) {
    if (Error err = CheckOwnFileIfPresent(fname)) return fail(err.Text());
  }
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                               SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  auto impl = std::make_unique<Impl>(fname, db, lock_file->Release(), read_only);
  if (rc != SQLITE_OK) {
    return fail(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  // The file may come from someone else: its schema (triggers, views) may use no function with
  // side effects, and no statement may corrupt the file on purpose.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  // SQLite's locks are taken per transaction, so that a read-only Store of another instance can
  // read between the writer's transactions; each waits at most lock_timeout for the other's.
  sqlite3_busy_timeout(db, static_cast<int>(lock_timeout.count()));
  if (read_only) {
    // The writer made the tables when it opened the file, before anyone could get here.
    if (Error err = impl->Prepare()) return fail(kInUse);
    return std::unique_ptr<Store>(new Store(std::move(impl)));
  }
  std::string setup = "BEGIN EXCLUSIVE;";
  for (size_t t = 0; t < kTables.size(); ++t) {
    setup += std::string("CREATE TABLE IF NOT EXISTS ") + kTables[t] +
             " (key BLOB PRIMARY KEY, value BLOB)" + (t == kRowidTable ? ";" : " WITHOUT ROWID;");
  }
  // Any write of an entry, by whatever program, drops its binary forms in the same transaction.
  for (std::string shadow : kShadows) {
    setup += "CREATE TRIGGER IF NOT EXISTS " + shadow + "_on_insert AFTER INSERT ON entries BEGIN "
             "DELETE FROM " + shadow + " WHERE key = NEW.key; END;"
             "CREATE TRIGGER IF NOT EXISTS " + shadow + "_on_update AFTER UPDATE ON entries BEGIN "
             "DELETE FROM " + shadow + " WHERE key = OLD.key OR key = NEW.key; END;"
             "CREATE TRIGGER IF NOT EXISTS " + shadow + "_on_delete AFTER DELETE ON entries BEGIN "
             "DELETE FROM " + shadow + " WHERE key = OLD.key; END;";
  }
  // ... and the snapshot of them all.
  for (const char* event : {"insert", "update", "delete"}) {
    setup += std::string("CREATE TRIGGER IF NOT EXISTS entries_snapshot_on_") + event + " AFTER " +
             event + " ON entries BEGIN DELETE FROM entries_snapshot; END;";
  }
  setup += "COMMIT;";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    int code = sqlite3_errcode(db);
    std::string why = sqlite3_errmsg(db);
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      return fail(kInUse);
    }
    return fail(why);
  }
  if (Error err = impl->Prepare()) return fail(sqlite3_errmsg(db));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

const Error ErrIndexReadOnly =
    Error::New("the index is read-only: another mivo in this directory keeps it");

Error Store::Update(const std::function<Error(Txn&)>& fn) {
  if (impl_->read_only()) return ErrIndexReadOnly;
  return impl_->Transaction("BEGIN IMMEDIATE", fn);
}

bool Store::ReadOnly() const { return impl_->read_only(); }

Error Store::View(const std::function<Error(Txn&)>& fn) { return impl_->Transaction("BEGIN", fn); }

Error Store::BulkView(const std::function<Error(Txn&)>& fn) {
  return impl_->MappedTransaction(fn);
}

}  // namespace mivo::index
