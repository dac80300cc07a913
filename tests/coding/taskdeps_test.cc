/*
 * Checks how a plan's tasks depend on each other: finding tasks by name, detecting cycles,
 * choosing an order and describing dependencies as text. A dependency is the position of another
 * task in the same vector, so its meaning changes if tasks are moved. The functions treat bad
 * positions differently: the cycle check ignores them, the sort returns an error, and the summary
 * prints a placeholder.
 */
#include "coding/plan/taskdeps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivo::coding {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the description and the dependencies vary between the test tasks; the other fields are
// fixed fillers.
Task T(std::string description, std::vector<int> deps = {}) {
  return {.description = std::move(description),
          .prompt = "p",
          .agentType = "general",
          .dependsOn = std::move(deps)};
}

TEST(TaskDepsTest, ResolveDependsOnFindsUniquePriorTasks) {
  std::vector<Task> built = {T("Setup"), T("Build"), T(" Test ")};
  // Both sides are trimmed, so " Test" finds " Test " at index 2. It is asked for first but comes
  // last in the result.
  auto got = ResolveDependsOn({" Test", "Setup", "Setup"}, built);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, ElementsAre(0, 2));  // ascending, the repeated name counted once
  EXPECT_THAT(*ResolveDependsOn({}, built), IsEmpty());

  struct Case {
    std::vector<std::string> names;
    std::vector<Task> built;
    std::string error;
  };
  // A blank name counts as empty after trimming, case matters in "setup", and a name shared by two
  // tasks is refused rather than resolved to the first.
  const std::vector<Case> cases = {
      {{"Setup", " "}, built, "depends_on contains empty task name"},
      {{"setup"},
       built,
       "depends_on: no prior task named \"setup\" (must match a prior task's description "
       "exactly)"},
      {{"Dup"},
       {T("Dup"), T("Dup")},
       "depends_on: name \"Dup\" matches multiple prior tasks; give each task a unique "
       "description"},
  };
  for (const Case& c : cases) {
    auto r = ResolveDependsOn(c.names, c.built);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(TaskDepsTest, IndicesMatchingDescriptionComparesTrimmedAndExact) {
  std::vector<Task> tasks = {T("A"), T(" a"), T("A "), T("B")};
  // Index 1 is left out because " a" trims to a lower-case "a", while "A " at index 2 trims to a
  // match.
  EXPECT_THAT(IndicesMatchingDescription(tasks, "  A"), ElementsAre(0, 2));
  EXPECT_THAT(IndicesMatchingDescription(tasks, "C"), IsEmpty());
}

TEST(TaskDepsTest, TasksHaveCycle) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    bool cycle;
  };
  // In the last case task 0 is free, but 1 waits for 3, 3 for 2 and 2 for 1, so the cycle must be
  // found after part of the graph is done.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"chain", {T("a"), T("b", {0}), T("c", {1})}, false},
      {"diamond", {T("a"), T("b", {0}), T("c", {0}), T("d", {1, 2})}, false},
      {"two", {T("a", {1}), T("b", {0})}, true},
      {"three", {T("a", {2}), T("b", {0}), T("c", {1})}, true},
      {"self reference ignored", {T("a", {0})}, false},
      {"outside the list ignored", {T("a", {7, -1})}, false},
      {"cycle behind a finished part", {T("a"), T("b", {0, 3}), T("c", {1}), T("d", {2})}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(TasksHaveCycle(c.tasks), c.cycle) << c.name;
}

TEST(TaskDepsTest, TasksHaveCycleOnALongChainDoesNotRecurse) {
  // Each task waits for the one before it; a recursive walk could go 200000 calls deep and exhaust
  // the stack.
  std::vector<Task> tasks;
  for (int i = 0; i < 200000; ++i)
    tasks.push_back(T("t", i == 0 ? std::vector<int>{} : std::vector<int>{i - 1}));
  EXPECT_FALSE(TasksHaveCycle(tasks));
  // Making the first task wait for the last closes the whole chain into one cycle.
  tasks[0].dependsOn = {199999};
  EXPECT_TRUE(TasksHaveCycle(tasks));
}

TEST(TaskDepsTest, TopoSortTaskIndicesOrdersSmallestReadyFirst) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::vector<int> order;
  };
  // Among the ready tasks the smallest index goes first. In "dependant released after", 2 and 3
  // are ready; 2 goes and releases 1, which goes before 3 and releases 0, giving 2, 1, 0, 3.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"plan order kept", {T("a"), T("b"), T("c", {0})}, {0, 1, 2}},
      {"dependency moved first", {T("a", {2}), T("b"), T("c")}, {1, 2, 0}},
      {"dependant released after", {T("a", {1}), T("b", {2}), T("c"), T("d")}, {2, 1, 0, 3}},
      {"diamond", {T("a"), T("b", {0}), T("c", {0}), T("d", {1, 2})}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto got = TopoSortTaskIndices(c.tasks);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.order) << c.name;
  }
}

TEST(TaskDepsTest, TopoSortTaskIndicesRejectsBadGraphs) {
  struct Case {
    std::vector<Task> tasks;
    std::string error;
  };
  // A self reference and an index outside the list are errors here, though TasksHaveCycle ignores
  // both. In the last case task 0 could be sorted, but no partial order is returned.
  const std::vector<Case> cases = {
      {{T("a"), T("b", {5})}, "invalid dependency 5 for task 1"},
      {{T("a", {-1})}, "invalid dependency -1 for task 0"},
      {{T("a"), T("b", {1})}, "task 1 cannot depend on itself"},
      {{T("a", {1}), T("b", {0})}, "dependency cycle in task graph"},
      {{T("a"), T("b", {2}), T("c", {1})}, "dependency cycle in task graph"},
  };
  for (const Case& c : cases) {
    auto got = TopoSortTaskIndices(c.tasks);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(TaskDepsTest, FormatDependsOnSummaries) {
  std::vector<Task> tasks = {T("Setup"), T("Build"), T("Test")};
  EXPECT_EQ(FormatDependsOnSummaries(tasks, {0, 2}), "Setup, Test");
  // An index without a task stays visible as its raw number, and the valid names around it are
  // kept.
  EXPECT_EQ(FormatDependsOnSummaries(tasks, {1, 7, -1}), "Build, (? #7), (? #-1)");
  EXPECT_EQ(FormatDependsOnSummaries(tasks, {}), "");
}

}  // namespace
}  // namespace mivo::coding
