// Reading a value into room the caller gives: from the tables read through SQLite's blob reader
// and from the others alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/store.h"
#include "support/temp_dir.h"

namespace mivo::index {
namespace {

TEST(StoreTest, ReadIntoCopiesTheWholeValueOrFindsNone) {
  mivo::testing::TempDir dir;
  auto store = Store::Open(dir.Join("knowledge.db"), std::chrono::milliseconds(50));
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  std::string large(3 << 20, '\0');  // over many pages
  // The i / 4093 term shifts the pattern from page to page: byte 0 is 0, byte 4096 is 28673 mod
  // 256 = 1, so neighbouring 4096-byte pages that were swapped or copied twice would show.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4093);
  const std::vector<std::string> values = {"", "small", large};
  for (Bucket bucket : {Bucket::kSnapshot, Bucket::kEntries}) {
    for (const std::string& value : values) {
      SCOPED_TRACE(::testing::Message() << "bucket " << static_cast<int>(bucket) << ", "
                                      << value.size() << " bytes");
      // The key stays the same, so each longer value replaces the one before.
      ASSERT_FALSE((*store)->Update([&](Txn& txn) { return txn.Put(bucket, "k", value); }));
      std::vector<char> room;
      Error err = (*store)->BulkView([&](Txn& txn) -> Error {
        // The room is sized before its address is taken, since resizing may move it. An empty
        // value must still count as found.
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
      // Compared after the view has ended: the bytes must be the caller's own by then.
      EXPECT_EQ(std::string(room.begin(), room.end()), value);
    }
  }
}

}  // namespace
}  // namespace mivo::index
