// The stored JSON form of entries and checkpoints.
//
// An entry is {"Name","Parent","Content","Vector"} in that order, "Vector" null when empty; a
// checkpoint is {"name","last_modified"} with an RFC 3339 time. Numbers are written in the
// shortest form that reads back to the same double.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "index/entry.h"

namespace mivo::index {

// The vector must hold only finite numbers (JSON has no form for the others).
std::string EncodeEntry(const Entry& entry);
[[nodiscard]] std::expected<Entry, Error> DecodeEntry(std::string_view value);

std::string EncodeCheckpoint(const Checkpoint& checkpoint);
[[nodiscard]] std::expected<Checkpoint, Error> DecodeCheckpoint(std::string_view value);

}  // namespace mivo::index
