// Reading a value into room the caller gives: from the tables read through SQLite's blob reader
// and from the others alike.
#include "index/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mivo::index {
namespace {

TEST(StoreTest, ReadIntoCopiesTheWholeValueOrFindsNone) {
  mivo::testing::TempDir dir;
  auto store = Store::Open(dir.Join("knowledge.db"), std::chrono::milliseconds(50));
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  std::string large(3 << 20, '\0');  // over many pages
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4093);
  const std::vector<std::string> values = {"", "small", large};
  for (Bucket bucket : {Bucket::kSnapshot, Bucket::kEntries}) {
    for (const std::string& value : values) {
      SCOPED_TRACE(::testing::Message()
                   << "bucket " << static_cast<int>(bucket) << ", " << value.size() << " bytes");
      ASSERT_FALSE((*store)->Update([&](Txn& txn) { return txn.Put(bucket, "k", value); }));
      std::vector<char> room;
      Error err = (*store)->BulkView([&](Txn& txn) -> Error {
        auto found = txn.ReadInto(bucket, "k", [&](size_t size) {
          room.resize(size);
          return room.data();
        });
        if (!found) return found.error();
        EXPECT_TRUE(*found);
        auto missing = txn.ReadInto(bucket, "other", [&](size_t) -> void* {
          ADD_FAILURE() << "room asked for a missing key";
          return nullptr;
        });
        EXPECT_TRUE(missing.has_value() && !*missing);
        return {};
      });
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(std::string(room.begin(), room.end()), value);
    }
  }
}

// An SQLite file of the user's that has nothing to do with the index.
std::string MakeUnrelatedDatabase(const mivo::testing::TempDir& dir, const std::string& name) {
  std::string path = dir.Join(name);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE mail (id INTEGER PRIMARY KEY, body TEXT);"
                         "INSERT INTO mail (body) VALUES ('keep');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return dir.Read(name);
}

// A repository shipped the index, its lock or a journal as a link out of the project: opening the
// index created the link's target or wrote the index's tables into it.
TEST(StoreTest, PlantedSymlinksAreRefusedAndTheirTargetsLeftAlone) {
  struct Case {
    std::string planted;  // the name in the project that is a link
    std::string target;   // the file outside it
    bool target_exists;   // an unrelated database, else a name that does not exist
  } cases[] = {
      {"knowledge.db", "mail.db", true},
      {"knowledge.db", "created.db", false},
      {"knowledge.db.lock", "created.lock", false},
      {"knowledge.db.lock", "mail.db", true},
      {"knowledge.db-journal", "created-journal", false},
      {"knowledge.db-journal", "mail.db", true},
      {"knowledge.db-wal", "mail.db", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted + " -> " + c.target);
    mivo::testing::TempDir project, outside;
    std::string target = outside.Join(c.target);
    std::string before = c.target_exists ? MakeUnrelatedDatabase(outside, c.target) : "";
    std::filesystem::create_symlink(target, project.Join(c.planted));
    auto store = Store::Open(project.Join("knowledge.db"), std::chrono::milliseconds(50));
    if (store.has_value()) {
      // Its first write is what follows a planted journal.
      EXPECT_FALSE((*store)->Update([](Txn& txn) { return txn.Put(Bucket::kEntries, "k", "v"); }));
      ADD_FAILURE() << "opened";
    } else {
      EXPECT_NE(store.error().Text().find(project.Join(c.planted) + ": is a symbolic link"),
                std::string::npos)
          << store.error().Text();
    }
    store = std::unexpected(Error());  // closed
    if (c.target_exists) {
      EXPECT_TRUE(outside.Read(c.target) == before) << "the outside file was changed";
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// Only the file's own name may not be a link: the project may be reached through one.
TEST(StoreTest, IndexInADirectoryReachedThroughALinkOpens) {
  mivo::testing::TempDir dir;
  std::filesystem::create_directory(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  for (int run = 0; run < 2; ++run) {  // created, then opened again
    auto store = Store::Open(dir.Join("link/knowledge.db"), std::chrono::milliseconds(50));
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_FALSE((*store)->Update([](Txn& txn) { return txn.Put(Bucket::kEntries, "k", "v"); }));
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Join("real/knowledge.db")));
}

TEST(StoreTest, IndexOfAnotherUserOrNotAFileIsRefused) {
  mivo::testing::TempDir dir;
  std::filesystem::create_directory(dir.Join("dir.db"));
  auto store = Store::Open(dir.Join("dir.db"), std::chrono::milliseconds(50));
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().Text().find("not a regular file"), std::string::npos)
      << store.error().Text();

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string theirs = dir.Join("theirs.db");
  MakeUnrelatedDatabase(dir, "theirs.db");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  store = Store::Open(theirs, std::chrono::milliseconds(50));
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().Text().find("owned by another user"), std::string::npos)
      << store.error().Text();
}

}  // namespace
}  // namespace mivo::index
