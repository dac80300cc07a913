// The records of the index store: a chunk of text with its embedding, and the checkpoint of one
// indexed document. Plain values.
#pragma once

#include <string>
#include <vector>

#include "index/time_text.h"

namespace mivo::index {

// One chunk of a document.
struct Entry {
  std::string Name;            // unique key of the chunk
  std::string Parent;          // name of the section it belongs to; a heading is its own parent
  std::string Content;         // the chunk's text as in the document
  std::vector<double> Vector;  // embedding of the trimmed text; empty when there is none

  bool operator==(const Entry&) const = default;
};

// When a document was last indexed.
struct Checkpoint {
  std::string Name;   // the document's name
  Time LastModified;  // its modification time when it was indexed

  bool operator==(const Checkpoint&) const = default;
};

}  // namespace mivo::index
