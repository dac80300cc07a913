/*
 * Wraps SQLite's default VFS so that a test can make a chosen write fail. SQLite passes Open one
 * block of memory per file, in which our header comes first and the real VFS's file follows, and
 * Open installs kMethods there. Reads, locks and the like then go straight on to the real file,
 * while Write, Truncate and Sync first ask the owning FaultyVfs, through CountWrite, whether to
 * fail. The counters are shared by all files of the VFS and guarded by its mutex.
 */
#include "index/faulty_vfs.h"

#include <cstdlib>

namespace mivo::index::testing {
namespace {

// A wrapped file: ours first, the real VFS's file right after it.
struct File {
  // Has to stay the first member: SQLite passes a pointer to it, which Owner and Open cast to
  // File*.
  sqlite3_file base;
  FaultyVfs* owner;
};

// The real file starts sizeof(File) bytes into the block, for which the constructor makes room
// through szOsFile.
sqlite3_file* Real(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
}
FaultyVfs* Owner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->owner; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // The count comes before the real call, so a write failed here leaves the file as it was.
  if (int rc = Owner(f)->CountWrite(); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Owner(f)->CountWrite(); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int) {
  // Counted and failed like a write, but not carried out: what is tested is the handling of
  // failures, not durability over a power cut, and real syncs would make enumerations slow.
  return Owner(f)->CountWrite();
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// Version 1: no shared memory or memory mapping, which the index (rollback journal, exclusive
// lock) does not use.
const sqlite3_io_methods kMethods = {
    1,        Close,     Read, Write,       Truncate,    Sync, FileSize, Lock, Unlock,
    CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
};

// The VFS record followed by a pointer to its owner, so the callbacks can reach it.
struct VfsWithOwner {
  // First for the same reason as in File: Open casts the sqlite3_vfs* it is given to
  // VfsWithOwner*.
  sqlite3_vfs vfs;
  FaultyVfs* owner;
};

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->owner = reinterpret_cast<VfsWithOwner*>(vfs)->owner;
  int rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, Real(f), flags, out_flags);
  // SQLite closes a file whose pMethods is set, even after a failed open. Ours is set just when
  // the real one is, so that Close reaches a real file that needs closing.
  if (Real(f)->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}
int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return RealVfs(vfs)->xDelete(RealVfs(vfs), name, sync_dir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, n, out);
}
int Randomness(sqlite3_vfs* vfs, int n, char* out) {
  return RealVfs(vfs)->xRandomness(RealVfs(vfs), n, out);
}
int Sleep(sqlite3_vfs* vfs, int us) { return RealVfs(vfs)->xSleep(RealVfs(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* out) {
  return RealVfs(vfs)->xCurrentTime(RealVfs(vfs), out);
}
int GetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return RealVfs(vfs)->xGetLastError(RealVfs(vfs), n, out);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return RealVfs(vfs)->xCurrentTimeInt64(RealVfs(vfs), out);
}

}  // namespace

FaultyVfs::FaultyVfs() {
  // Looked up before the wrapper is registered. Afterwards the default would be the wrapper
  // itself, and its callbacks would call themselves without end.
  real_ = sqlite3_vfs_find(nullptr);
  auto* holder = static_cast<VfsWithOwner*>(std::calloc(1, sizeof(VfsWithOwner)));
  holder->owner = this;
  sqlite3_vfs& v = holder->vfs;
  // Version 2 tells SQLite that xCurrentTimeInt64 is present.
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
  v.mxPathname = real_->mxPathname;
  v.zName = "mivo-faulty";
  v.pAppData = real_;
  v.xOpen = Open;
  v.xDelete = Delete;
  v.xAccess = Access;
  v.xFullPathname = FullPathname;
  v.xRandomness = Randomness;
  v.xSleep = Sleep;
  v.xCurrentTime = CurrentTime;
  v.xGetLastError = GetLastError;
  v.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&v, /*makeDflt=*/1);
  holder_ = holder;
}

// Databases opened through the wrapper have to be closed before this runs, since their files point
// at this object and their connections at the record freed here. Unregistering comes before the
// free, so that SQLite's list does not keep a dead pointer.
FaultyVfs::~FaultyVfs() {
  auto* holder = static_cast<VfsWithOwner*>(holder_);
  sqlite3_vfs_unregister(&holder->vfs);
  sqlite3_vfs_register(real_, /*makeDflt=*/1);
  std::free(holder);
}

void FaultyVfs::FailNthWrite(int n, int sqlite_code) {
  std::lock_guard lock(mu_);
  writes_until_fault_ = n;
  fault_code_ = sqlite_code;
}

int FaultyVfs::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

int FaultyVfs::CountWrite() {
  std::lock_guard lock(mu_);
  ++writes_;
  // With n = 3 the counter goes 3, 2, 1, 0: two writes pass and the third gets the fault code. At
  // 0 the first test stops the countdown, so one call of FailNthWrite fails one write and later
  // ones succeed.
  if (writes_until_fault_ > 0 && --writes_until_fault_ == 0) return fault_code_;
  return SQLITE_OK;
}

}  // namespace mivo::index::testing
