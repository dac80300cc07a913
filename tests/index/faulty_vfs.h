// FaultyVfs: while it lives, the default SQLite VFS is a wrapper of the previous one that counts
// the calls changing a file (write, truncate, sync) and can fail a chosen one, as a full disk or a
// failing device would. For enumerating every write of an operation: count the writes of a clean
// run, then fail each in turn. Syncs are counted but not carried out (see Sync). One at a time per
// process; thread-safe.
#pragma once

#include <sqlite3.h>

#include <mutex>

namespace mivo::index::testing {

class FaultyVfs {
 public:
  FaultyVfs();
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  // Makes the nth write from now on (1 is the next one) fail with `sqlite_code` (SQLITE_FULL,
  // SQLITE_IOERR_WRITE, ...); 0 turns it off. The writes before it go through.
  void FailNthWrite(int n, int sqlite_code);
  // Writes so far, failed ones included.
  int Writes();

  // Called by the wrapped files: the code to fail the current write with, or SQLITE_OK.
  int CountWrite();

 private:
  void* holder_ = nullptr;  // the registered VFS record
  sqlite3_vfs* real_ = nullptr;
  std::mutex mu_;
  int writes_ = 0;
  int writes_until_fault_ = 0;
  int fault_code_ = SQLITE_OK;
};

}  // namespace mivo::index::testing
