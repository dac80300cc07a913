/*
 * Turns the dependency names of planned tasks into list positions, checks the resulting graph and
 * orders it for execution. Positions index the task vector, so reordering or removing tasks
 * invalidates every stored dependsOn. ResolveDependsOn looks only at the tasks built so far, which
 * makes its results point backwards when a list is built front to back. TasksHaveCycle skips
 * malformed edges, while TopoSortTaskIndices reports them as errors.
 */
#include "coding/plan/taskdeps.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "core/text_format.h"

namespace mivo::coding {

// Returns all matches instead of the first, so that ResolveDependsOn can tell an unknown name from
// an ambiguous one. The comparison is case-sensitive.
std::vector<int> IndicesMatchingDescription(const std::vector<Task>& tasks,
                                            const std::string& name) {
  std::string want(TrimSpace(name));
  std::vector<int> out;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (TrimSpace(tasks[i].description) == want) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The first bad name fails the whole call. With built tasks "Parse" and "Build", the names
// "Build", "Parse", "Build" resolve to 1, 0 and 1; the repeat is dropped and sorting gives {0, 1}.
std::expected<std::vector<int>, Error> ResolveDependsOn(const std::vector<std::string>& names,
                                                        const std::vector<Task>& built) {
  std::vector<int> out;
  for (const std::string& raw : names) {
    std::string name(TrimSpace(raw));
    if (name.empty()) return std::unexpected(Error::New("depends_on contains empty task name"));
    std::vector<int> match = IndicesMatchingDescription(built, name);
    if (match.empty()) {
      return std::unexpected(Errorf(
          "depends_on: no prior task named {} (must match a prior task's description exactly)",
          Quote(name)));
    }
    // Tasks may share a description as long as no dependency names it; the ambiguity matters only
    // here.
    if (match.size() > 1) {
      return std::unexpected(Errorf(
          "depends_on: name {} matches multiple prior tasks; give each task a unique description",
          Quote(name)));
    }
    if (std::find(out.begin(), out.end(), match[0]) == out.end()) out.push_back(match[0]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool TasksHaveCycle(const std::vector<Task>& tasks) {
  const int n = static_cast<int>(tasks.size());
  // Edges run from a dependency to the tasks waiting for it. A cycle exists in this direction
  // exactly when it exists in the other.
  std::vector<std::vector<int>> dependants(n);
  for (int j = 0; j < n; ++j) {
    for (int i : tasks[j].dependsOn) {
      if (i < 0 || i >= n || i == j) continue;
      dependants[i].push_back(j);
    }
  }
  enum Colour { kUnvisited, kOnPath, kFinished };
  std::vector<Colour> colour(n, kUnvisited);
  // Iterative depth-first search: each frame is a task and the next of its edges to follow.
  std::vector<std::pair<int, size_t>> stack;
  // Starting from every unvisited task covers graphs that fall into separate parts.
  for (int start = 0; start < n; ++start) {
    if (colour[start] != kUnvisited) continue;
    colour[start] = kOnPath;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      // These are references into the stack, and the push_back below may reallocate it. That is
      // why next is advanced before the push and neither name is used after it.
      auto& [node, next] = stack.back();
      if (next == dependants[node].size()) {
        colour[node] = kFinished;
        stack.pop_back();
        continue;
      }
      int to = dependants[node][next++];
      // An edge to a task still on the path closes a loop. One to a finished task is harmless:
      // when 1 and 2 both depend on 0 and 3 on both, 3 is merely reached twice.
      if (colour[to] == kOnPath) return true;
      if (colour[to] == kUnvisited) {
        colour[to] = kOnPath;
        stack.push_back({to, 0});
      }
    }
  }
  return false;
}

// If task 1 depends on 2 and task 0 on nothing, 0 and 2 start ready; 0 is taken, then 2, which
// frees 1, giving 0, 2, 1.
std::expected<std::vector<int>, Error> TopoSortTaskIndices(const std::vector<Task>& tasks) {
  const int n = static_cast<int>(tasks.size());
  std::vector<std::vector<int>> dependants(n);
  std::vector<int> in_degree(n, 0);
  for (int j = 0; j < n; ++j) {
    for (int i : tasks[j].dependsOn) {
      if (i < 0 || i >= n)
        return std::unexpected(Errorf("invalid dependency {} for task {}", i, j));
      if (i == j) return std::unexpected(Errorf("task {} cannot depend on itself", j));
      dependants[i].push_back(j);
      // A dependency listed twice is counted twice here and also stored twice above, so the count
      // still falls to zero.
      ++in_degree[j];
    }
  }
  std::vector<int> ready;
  for (int j = 0; j < n; ++j) {
    if (in_degree[j] == 0) ready.push_back(j);
  }
  // Every heap call must use the same std::greater comparator, or the heap order breaks.
  std::make_heap(ready.begin(), ready.end(), std::greater<>());
  std::vector<int> order;
  while (!ready.empty()) {
    // Smallest ready position first: a min-heap keeps the tie-break without re-sorting.
    std::pop_heap(ready.begin(), ready.end(), std::greater<>());
    // pop_heap has moved the smallest position to the back.
    int next = ready.back();
    ready.pop_back();
    order.push_back(next);
    for (int d : dependants[next]) {
      if (--in_degree[d] == 0) {
        ready.push_back(d);
        std::push_heap(ready.begin(), ready.end(), std::greater<>());
      }
    }
  }
  // Tasks on a cycle, or waiting for one, never reach in-degree zero and so are absent from the
  // order.
  if (order.size() < tasks.size()) {
    return std::unexpected(Error::New("dependency cycle in task graph"));
  }
  return order;
}

std::string FormatDependsOnSummaries(const std::vector<Task>& tasks,
                                     const std::vector<int>& positions) {
  std::string out;
  for (size_t k = 0; k < positions.size(); ++k) {
    if (k > 0) out += ", ";
    int i = positions[k];
    if (i >= 0 && static_cast<size_t>(i) < tasks.size()) {
      out += tasks[i].description;
    } else {
      out += fmt::format("(? #{})", i);
    }
  }
  return out;
}

}  // namespace mivo::coding
