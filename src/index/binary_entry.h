// The binary copy of an entry, kept beside its JSON value so that opening the index does not parse
// every vector from text again.
//
// The copy holds the Parent, the Content and the Vector as exact doubles, so an entry read from it
// is equal to the one its JSON decodes to; the Name is its key. It also holds the size of the JSON
// value it was made from: a copy whose size no longer matches is stale. (The store drops the copy
// whenever its JSON row is written, whoever writes it; the size is the second line of defence.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "index/entry.h"

namespace mivo::index {

std::string EncodeBinaryEntry(const Entry& entry, size_t json_size);

// The entry stored under `key`, or nothing when `value` is not a well-formed copy made from a
// JSON value of `json_size` bytes (damaged, of another format version, or stale).
std::optional<Entry> DecodeBinaryEntry(std::string_view key, std::string_view value,
                                       size_t json_size);

}  // namespace mivo::index
