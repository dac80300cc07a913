// The binary forms of an entry, kept beside its JSON value so that opening the index does not
// parse every vector from text again.
//
// The copy (EncodeBinaryEntry):
// The copy holds the Parent, the Content and the Vector as exact doubles, so an entry read from it
// is equal to the one its JSON decodes to; the Name is its key. It also holds the vector's norm
// (VectorNorm), so loading needs no pass over the numbers beyond copying them, and the size of the
// JSON value it was made from: a copy whose size no longer matches is stale. (The store drops the
// copy whenever its JSON row is written, whoever writes it; the size is the second line of
// defence.)
//
// The summary (EncodeEntrySummary): all that loading the index needs, which is small enough to
// read at once. It holds the Parent, the Content, the vector's length and norm and its
// approximation (see Quantize), or no approximation when the vector has none; searches read the
// exact vectors of the few entries that the approximations leave in the running from the copy.
// Made from a JSON value of a given size like the copy.
//
// The snapshot (EncodeSnapshot): every entry's summary in one value, made when the index is
// loaded. Any write of an entry drops it (see store.h), so one that is there is current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/entry.h"
#include "index/similarity.h"

namespace mivo::index {

std::string EncodeBinaryEntry(const Entry& entry, size_t json_size);

// The parts of a well-formed copy, pointing into its value.
struct BinaryEntryView {
  std::string_view parent;
  std::string_view content;
  size_t dim = 0;                // number of vector elements
  double norm = 0;               // of the vector
  const char* vector = nullptr;  // dim little-endian doubles, not necessarily aligned

  // Copies the vector into out[0, dim); false when an element is not a finite number (damage:
  // the JSON form holds only finite numbers).
  bool CopyVector(double* out) const;
};

// The parts of `value`, or nothing when it is not a well-formed copy made from a JSON value of
// `json_size` bytes (damaged, of another format version, or stale).
std::optional<BinaryEntryView> ParseBinaryEntry(std::string_view value, size_t json_size);

// The entry stored under `key`: ParseBinaryEntry and CopyVector in one.
std::optional<Entry> DecodeBinaryEntry(std::string_view key, std::string_view value,
                                       size_t json_size);

std::string EncodeEntrySummary(const Entry& entry, size_t json_size);

// The parts of a well-formed summary, pointing into its value.
struct EntrySummaryView {
  std::string_view parent;
  std::string_view content;
  size_t json_size = 0;  // of the JSON value it was made from
  size_t dim = 0;        // number of vector elements
  double norm = 0;       // of the vector
  std::optional<Quantized> approx;
  const int8_t* codes = nullptr;  // dim of them, when there is an approximation
};

// The parts of `value`, or nothing when it is not a well-formed summary made from a JSON value of
// `json_size` bytes.
std::optional<EntrySummaryView> ParseEntrySummary(std::string_view value, size_t json_size);

// The snapshot: the summaries of every entry in one value, keys in byte order, so that loading
// reads one stretch of the file rather than a row per entry.
std::string EncodeSnapshot(const std::vector<std::pair<std::string_view, EntrySummaryView>>& items);
// Its entries pointing into `value`, or nothing when it is not a well-formed snapshot.
std::optional<std::vector<std::pair<std::string_view, EntrySummaryView>>> ParseSnapshot(
    std::string_view value);

}  // namespace mivo::index
