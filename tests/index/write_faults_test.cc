// Faults injected at every write of the index: a full disk or an I/O error at any write, sync or
// truncation leaves the file with the old state or the whole new one, the caller gets the error,
// the open index shows what the file holds, and the next write works again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "index/faulty_vfs.h"
#include "index/index.h"
#include "index/raw_file.h"
#include "support/temp_dir.h"

namespace mivo::index {
namespace {

using std::chrono::seconds;
using testing::FaultyVfs;
using testing::RawRows;

using Rows = std::vector<std::pair<std::string, std::string>>;

struct Operation {
  const char* name;
  std::function<Error(Index&, Time)> run;
};

std::vector<Operation> Operations() {
  return {
      {"ReplaceDocument",
       [](Index& idx, Time t) {
         return idx.ReplaceDocument("d.md",
                                    {Entry{"d.md-0", "d.md", "new zero", {1, 0}},
                                     Entry{"d.md-2", "d.md", "new two", {0, 1}}},
                                    t + seconds{1});
       }},
      {"AddEntry",
       [](Index& idx, Time) { return idx.AddEntry("e.md-0", "e.md", "added", {1, 1}); }},
      {"AddCheckpoint", [](Index& idx, Time t) { return idx.AddCheckpoint("e.md", t); }},
      {"InvalidateCheckpointBefore",
       [](Index& idx, Time t) {
         auto stale = idx.InvalidateCheckpointBefore("d.md", t + seconds{5});
         return stale ? Error() : stale.error();
       }},
  };
}

struct Fault {
  const char* name;
  int code;
  const char* text;  // what the caller is told
};
constexpr Fault kFaults[] = {
    {"full disk", SQLITE_FULL, "database or disk is full"},
    {"I/O error", SQLITE_IOERR_WRITE, "disk I/O error"},
};

class IndexWriteFaultsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Index> Open() {
    auto idx = NewIndex(file_, Options{std::chrono::milliseconds(50)});
    EXPECT_TRUE(idx.has_value()) << idx.error().Text();
    return idx.value_or(nullptr);
  }
  // A fresh file holding one document of two entries with its checkpoint.
  void Seed() {
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(file_ + suffix);
    auto idx = Open();
    ASSERT_FALSE(idx->ReplaceDocument("d.md",
                                      {Entry{"d.md-0", "d.md", "old zero", {1, 0}},
                                       Entry{"d.md-1", "d.md", "old one", {0, 1}}},
                                      t0_));
  }
  // What the next session finds: opening the file first completes or undoes an interrupted
  // transaction.
  std::pair<Rows, Rows> Stored() {
    Open();
    return {RawRows(file_, "entries"), RawRows(file_, "checkpoints")};
  }
  // The entry names the open index shows, which must be those of the file.
  static std::vector<std::string> Shown(Index& idx) {
    std::vector<std::string> names;
    auto all = idx.SearchTags({});
    EXPECT_TRUE(all.has_value()) << all.error().Text();
    for (const Entry& e : all.value_or(std::vector<Entry>{})) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> Keys(const Rows& rows) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : rows) keys.push_back(k);
    return keys;
  }

  FaultyVfs vfs_;
  mivo::testing::TempDir dir_;
  std::string file_ = dir_.Join("knowledge.db");
  Time t0_{seconds{1700000000}};
};

TEST_F(IndexWriteFaultsTest, EveryWriteFailingLeavesOldOrNewState) {
  for (const Operation& op : Operations()) {
    Seed();
    auto old_state = Stored();
    int writes = 0;
    {
      auto idx = Open();
      Shown(*idx);  // the first search loads the entries, as a running session has
      int before = vfs_.Writes();
      ASSERT_FALSE(op.run(*idx, t0_)) << op.name;
      writes = vfs_.Writes() - before;
    }
    auto new_state = Stored();
    ASSERT_NE(old_state, new_state) << op.name;
    ASSERT_GT(writes, 0) << op.name;

    for (int n = 1; n <= writes; ++n) {
      for (const Fault& f : kFaults) {
        SCOPED_TRACE(::testing::Message() << op.name << " write " << n << " of " << writes << ", "
                                          << f.name);
        Seed();
        std::vector<std::string> shown;
        {
          auto idx = Open();
          Shown(*idx);
          vfs_.FailNthWrite(n, f.code);
          Error err = op.run(*idx, t0_);
          vfs_.FailNthWrite(0, SQLITE_OK);
          ASSERT_TRUE(err);
          EXPECT_THAT(err.Text(), ::testing::HasSubstr(f.text));
          shown = Shown(*idx);
        }
        auto state = Stored();
        EXPECT_TRUE(state == old_state || state == new_state);
        EXPECT_EQ(shown, Keys(state.first));

        // The file is usable again: the same operation now completes.
        auto idx = Open();
        ASSERT_FALSE(op.run(*idx, t0_));
        idx.reset();
        EXPECT_EQ(Stored(), new_state);
      }
    }
  }
}

// Found by the test above: a write whose last sync failed after the commit point was reported
// as failed, and searches kept showing the entries from before it although the file had the new
// ones, until the program was started again.
TEST_F(IndexWriteFaultsTest, SearchAfterAFailedCommitShowsWhatTheFileHolds) {
  auto add = [](Index& idx) { return idx.AddEntry("e.md-0", "e.md", "added", {1, 1}); };
  Seed();
  int writes = 0;
  {
    auto idx = Open();
    Shown(*idx);  // as below, so that the add finds the file in the same state
    int before = vfs_.Writes();
    ASSERT_FALSE(add(*idx));
    writes = vfs_.Writes() - before;
  }
  Seed();
  auto idx = Open();
  ASSERT_EQ(Shown(*idx), (std::vector<std::string>{"d.md-0", "d.md-1"}));
  vfs_.FailNthWrite(writes, SQLITE_IOERR_WRITE);  // the last one
  EXPECT_TRUE(add(*idx));
  vfs_.FailNthWrite(0, SQLITE_OK);
  std::vector<std::string> shown = Shown(*idx);
  idx.reset();
  EXPECT_EQ(shown, Keys(Stored().first));
}

}  // namespace
}  // namespace mivo::index
