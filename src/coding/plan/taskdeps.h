// Dependencies between the tasks of the queue: resolution of dependency names to positions, cycle
// checks and the execution order. Pure functions.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "coding/workflow.h"
#include "core/error.h"

namespace mivo::coding {

// Positions, ascending and without duplicates, of the tasks among `built` named by `names`; each
// name must match exactly one trimmed description.
[[nodiscard]] std::expected<std::vector<int>, Error> ResolveDependsOn(
    const std::vector<std::string>& names, const std::vector<Task>& built);

// Every position whose trimmed description equals the trimmed `name`.
std::vector<int> IndicesMatchingDescription(const std::vector<Task>& tasks,
                                            const std::string& name);

// True when the dependencies form a cycle (positions outside the list and self-references are
// ignored).
bool TasksHaveCycle(const std::vector<Task>& tasks);

// The execution order (Kahn's algorithm, smallest ready position first).
[[nodiscard]] std::expected<std::vector<int>, Error> TopoSortTaskIndices(
    const std::vector<Task>& tasks);

// The descriptions of `positions` joined by ", "; a position outside the list shows as "(? #N)".
std::string FormatDependsOnSummaries(const std::vector<Task>& tasks,
                                     const std::vector<int>& positions);

}  // namespace mivo::coding
