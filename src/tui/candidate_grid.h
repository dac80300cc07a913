// The candidates of an ambiguous completion laid out the way a shell lists them: in columns as
// wide as the widest candidate, filled down each column first, as many columns as the width
// holds. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo::tui {

// The rows of the list, each at most `width` cells, at most `max_rows` of them (at least two).
// When the candidates need more rows, the last row says how many are left out ("… 7 more"), and
// `current` is kept among those shown. `current` is shown in reverse video. Candidates are made
// safe to print.
std::vector<std::string> CandidateGrid(const std::vector<std::string>& candidates,
                                       std::string_view current, int width, int max_rows);

}  // namespace mivo::tui
