/*
 * Follows a model's free-text reply on its way to a workflow's task queue, first stage by stage
 * and then end to end. A reply is cut down to its JSON array, the array is decoded into tasks
 * whose dependency names become indices, and the result is stored in a MivoAgentWorkflow. The
 * end-to-end tests get their replies from a scripted backend, so they script a reply, set the plan
 * and then run the extraction. The last ones change the workflow during a model call to pin down
 * which list is kept.
 */
#include "coding/plan/plan_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- extractJSONArray ----

TEST(ExtractJSONArrayTest, FindsTheArray) {
  const std::string arr = R"([{"description": "A", "prompt": "x"}])";
  // Each pair is a reply and the text wanted from it. Taking everything from the first '[' to the
  // last ']' would not do: after "Sure!" the later "[if]" would pull prose in, and the checkbox's
  // "[ ]" would be taken as the start, although a bare "[]" is a good reply.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {arr, arr},
      {"  \n" + arr + "\n ", arr},
      {"```json\n" + arr + "\n```\nThat is all the tasks.", arr},
      {"```\n" + arr + "\n```", arr},
      {"Here is the list:\n```json\n" + arr + "\n```", arr},
      {"Sure! " + arr + " Let me know [if] you need more.", arr},
      {R"([["nested"], ["arrays]"]])", R"([["nested"], ["arrays]"]])"},
      {"[]", "[]"},
      // A task section that quotes a fenced code block must not cut the array.
      {R"([{"prompt": "### Task 1\n```cpp\nint x[2];\n```\nDone when: \"ok\" ]"}])",
       R"([{"prompt": "### Task 1\n```cpp\nint x[2];\n```\nDone when: \"ok\" ]"}])"},
      // A Markdown checkbox before the array is not the array.
      {"- [ ] checked every task\n" + arr, arr},
      // A fenced reply whose task quotes a code block.
      {"```json\n[{\"prompt\": \"```sh\\nls\\n```\"}]\n```\nDone.",
       "[{\"prompt\": \"```sh\\nls\\n```\"}]"},
      // Unbalanced: the outermost brackets before the closing fence go to the decoder.
      {"```json\n[{\"a\": [1}]\n```\n", "[{\"a\": [1}]"},
  };
  for (const auto& [reply, want] : cases) {
    auto got = ExtractJSONArray(reply);
    // The dereference below needs a value, so a failure has to end the test here.
    ASSERT_TRUE(got) << reply << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << reply;
  }
}

TEST(ExtractJSONArrayTest, FailsWithoutAnArray) {
  // Having brackets is not enough: "] then [" holds both kinds in the wrong order, and the last
  // reply never closes the one it opens.
  for (const std::string reply : {"", "   ", "No tasks here.", "{\"a\": 1}", "] then [",
                                  "```json\n```", "only an opening [ bracket"}) {
    auto got = ExtractJSONArray(reply);
    ASSERT_FALSE(got) << reply;
    EXPECT_EQ(got.error().Text(), "no JSON array found in model output");
  }
}

// ---- parsePlanTasksJSON and buildTasksFromParsed ----

TEST(ParsePlanTasksJSONTest, DecodesKeysWithoutRegardToCase) {
  // Unknown keys are skipped, and a null or empty subagent_type gives "general". Names are trimmed
  // before they are matched, so " Add loader" and "Add loader" both mean task 0 and leave a single
  // entry {0}.
  auto tasks = ParsePlanTasksJSON(R"([
    {"DESCRIPTION": "  Add loader ", "Prompt": "\n### Task 1\nSteps\n", "extra": 5,
     "Subagent_Type": null, "depends_on": null},
    {"description": "Explore users", "prompt": "### Task 2", "SUBAGENT_TYPE": " explorer ",
     "Depends_On": [" Add loader", "Add loader"]},
    {"description": "Wire", "prompt": "### Task 3", "subagent_type": "",
     "depends_on": ["Explore users", "Add loader"]}
  ])");
  ASSERT_TRUE(tasks) << tasks.error().Text();
  // "Wire" names task 1 before task 0 but gets {0, 1}: the indices come out in ascending order,
  // not in the order written.
  EXPECT_THAT(*tasks, ElementsAre(Task{"Add loader", "### Task 1\nSteps", "general", {}},
                                  Task{"Explore users", "### Task 2", "explorer", {0}},
                                  Task{"Wire", "### Task 3", "general", {0, 1}}));
  EXPECT_THAT(*ParsePlanTasksJSON("[]"), IsEmpty());
}

TEST(ParsePlanTasksJSONTest, RejectsWhatCannotBeDecoded) {
  struct Case {
    std::string raw;
    std::string starts;
  };
  // A fault in the syntax or in the outermost value is reported without a position. A value of the
  // wrong type inside the array names its element, counted from zero, so the stray "B" after one
  // good task is element 1.
  const std::vector<Case> cases = {
      {R"([{"description": "A", "prompt": "x",])", "invalid JSON: "},
      {R"([{"description": 3, "prompt": "x"}])", "invalid JSON: element 0: "},
      {R"([{"description": "A", "prompt": "x", "depends_on": "B"}])", "invalid JSON: element 0: "},
      {R"([{"description": "A", "prompt": "x", "depends_on": [1]}])", "invalid JSON: element 0: "},
      {R"([{"description": "A", "prompt": "x"}, "B"])", "invalid JSON: element 1: "},
      {R"({"description": "A"})", "invalid JSON: "},
      {"[1] trailing", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    auto got = ParsePlanTasksJSON(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_THAT(got.error().Text(), StartsWith(c.starts)) << c.raw;
    // The JSON library starts its exception texts with a "[json.exception...]" tag, which must not
    // reach the message.
    EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("json.exception"))) << c.raw;
  }
}

TEST(ParsePlanTasksJSONTest, InvalidUTF8IsReplacedNotRejected) {
  auto tasks = ParsePlanTasksJSON("[{\"description\": \"A\xff\", \"prompt\": \"x\"}]");
  ASSERT_TRUE(tasks) << tasks.error().Text();
  // The byte FF cannot occur in UTF-8; it becomes U+FFFD, whose encoding is EF BF BD, and the rest
  // of the description survives.
  EXPECT_EQ((*tasks)[0].description, "A\xEF\xBF\xBD");
}

TEST(BuildTasksFromParsedTest, RejectsTheWholeListOnABadElement) {
  using P = ParsedPlanTask;
  struct Case {
    const char* name;
    std::vector<P> parsed;
    std::string error;
  };
  // Dependencies may name only earlier tasks, so an index is smaller than that of the task holding
  // it and no cycle can form. That is why naming a later task fails just like naming oneself. The
  // two tasks called "A" are reported at task 2, where the name has to be resolved and fits both.
  const std::vector<Case> cases = {
      {"blank description", {{"A", "x"}, {" ", "y"}}, "task 1: missing description or prompt"},
      {"missing prompt", {{"A", "\n"}}, "task 0: missing description or prompt"},
      {"capitalised type",
       {{"A", "x"}, {"B", "y", "Explorer"}},
       "task 1: invalid subagent_type \"Explorer\" (use general or explorer)"},
      {"unknown type",
       {{"A", "x", "coder"}},
       "task 0: invalid subagent_type \"coder\" (use general or explorer)"},
      {"same description twice",
       {{"A", "x"}, {"A", "y"}, {"C", "z", "", {"A"}}},
       "task 2 (C): depends_on: name \"A\" matches multiple prior tasks; give each task a unique "
       "description"},
      {"later task",
       {{"A", "x", "", {"B"}}, {"B", "y"}},
       "task 0 (A): depends_on: no prior task named \"B\" (must match a prior task's "
       "description exactly)"},
      {"itself",
       {{"A", "x"}, {" B ", "y", "", {"B"}}},
       "task 1 (B): depends_on: no prior task named \"B\" (must match a prior task's "
       "description exactly)"},
      {"empty name",
       {{"A", "x"}, {"B", "y", "", {"A", ""}}},
       "task 1 (B): depends_on contains empty task name"},
  };
  for (const Case& c : cases) {
    auto got = BuildTasksFromParsed(c.parsed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

// ---- ensureTasksFromPlan ----

const std::string kPlan = "# Plan\n\n### Task 1: Add loader\nSteps\n\n### Task 2: Wire it\nSteps\n";
// The fence and the closing remark make the end-to-end tests pass through the array search as well
// as the decoder.
const std::string kReply = R"(```json
[
  {"description": "Add loader", "prompt": "### Task 1: Add loader\nSteps"},
  {"description": "Wire it", "prompt": "### Task 2: Wire it\nSteps", "depends_on": ["Add loader"]}
]
```
Both tasks extracted.)";

// Holds one workflow and the backend it talks to. The workflow's callback reads the backend member
// when it is called, so a test may call Script again between extractions and keep the same
// workflow.
class EnsureTasksTest : public ::testing::Test {
 protected:
  void Script(std::vector<ScriptedReply> replies) {
    backend = std::make_shared<ScriptedBackend>(std::move(replies));
  }
  // Builds the workflow on the first call, so wf is null until then and a test must come through
  // here before it uses *wf.
  MivoAgentWorkflow& Workflow() {
    if (!wf) {
      wf = std::make_unique<MivoAgentWorkflow>([this](const std::string& model) {
        std::lock_guard lock(models_mu);  // extractions may run side by side
        models.push_back(model);
        // A test that never calls Script gets this error, which stands for a model name that
        // cannot be resolved.
        if (!backend) {
          return std::expected<std::shared_ptr<ai::Backend>, Error>(
              std::unexpected(Error::New("unknown model")));
        }
        return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
      });
    }
    return *wf;
  }
  size_t ModelCalls() { return backend ? backend->requests().size() : 0; }

  mivo::testing::TempDir dir;
  // Must stay below dir: members are initialized in the order of declaration, and this one reads
  // dir's path.
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  std::shared_ptr<ScriptedBackend> backend;
  std::unique_ptr<MivoAgentWorkflow> wf;
  std::mutex models_mu;
  std::vector<std::string> models;  // guarded by models_mu while extractions run
  RecordingOutput out;
};

TEST_F(EnsureTasksTest, FillsTheQueueFromTheModelsReply) {
  Script({{.content = kReply}});
  Workflow().SetModel("opus");
  Workflow().SetPlanContent(kPlan);
  // An Error converts to true when it holds a failure, so false means success.
  ASSERT_FALSE(EnsureTasksFromPlan(*wf, ctx, out));

  EXPECT_THAT(wf->Tasks(),
              ElementsAre(Task{"Add loader", "### Task 1: Add loader\nSteps", "general", {}},
                          Task{"Wire it", "### Task 2: Wire it\nSteps", "general", {0}}));
  // One entry shows that the backend was asked for once, under the model name set above.
  EXPECT_THAT(models, ElementsAre("opus"));
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& msgs = requests[0].messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content, kPlanParseSystemPrompt);
  EXPECT_EQ(msgs[1].Content, "Extract execution tasks from this plan markdown:\n\n" + kPlan);
  EXPECT_EQ(requests[0].tool_count, 0u);
  EXPECT_FALSE(requests[0].think.has_value());
  // The reply streams on the caller's channel.
  auto streamed = out.Events(KindAssistantOutput);
  ASSERT_EQ(streamed.size(), 1u);
  // The event carries the raw reply with its fence and closing remark, not just the array cut out
  // of it.
  EXPECT_EQ(streamed[0].Text, kReply);
  EXPECT_EQ(wf->PlanContent(), kPlan);
}

TEST_F(EnsureTasksTest, DoesNothingWithAQueueOrWithoutAPlan) {
  Script({});  // a model call would fail the test
  // A plan of nothing but whitespace counts as no plan.
  Workflow().SetPlanContent(" \n\t");
  EXPECT_FALSE(EnsureTasksFromPlan(*wf, ctx, out));
  EXPECT_THAT(wf->Tasks(), IsEmpty());

  std::vector<Task> queue = {{"Kept", "p", "general", {}}};
  wf->SetPlanContent(kPlan);
  // Now there is a real plan, so it is the filled queue alone that prevents the extraction.
  wf->SetTasks(queue);
  EXPECT_FALSE(EnsureTasksFromPlan(*wf, ctx, out));
  EXPECT_EQ(wf->Tasks(), queue);
  EXPECT_EQ(ModelCalls(), 0u);
  EXPECT_TRUE(models.empty());
}

TEST_F(EnsureTasksTest, AnEmptyListIsNoError) {
  Script({{.content = "[]"}});
  Workflow().SetPlanContent(kPlan);
  EXPECT_FALSE(EnsureTasksFromPlan(*wf, ctx, out));
  EXPECT_THAT(wf->Tasks(), IsEmpty());
  // The one request proves that the queue is empty because of the reply and not because of an
  // early return.
  EXPECT_EQ(ModelCalls(), 1u);
}

TEST_F(EnsureTasksTest, FailuresLeaveTheQueueEmpty) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"I could not find any tasks.", "plan_parse: no JSON array found in model output"},
      {"] nothing [", "plan_parse: no JSON array found in model output"},
      {R"([{"description": "A", "prompt": }])", "plan_parse: invalid JSON: "},
      {R"([{"description": "A", "prompt": "x", "depends_on": ["B"]}, {"description": "B", "prompt": "y"}])",
       "plan_parse: task 0 (A): depends_on: no prior task named \"B\""},
      {R"([{"description": "A", "prompt": "x", "subagent_type": "Explorer"}])",
       "plan_parse: task 0: invalid subagent_type \"Explorer\" (use general or explorer)"},
  };
  for (const Case& c : cases) {
    // Every case gets a fresh backend with a single reply but shares the workflow. Were a failed
    // case to leave tasks behind, the next extraction would return early without an error and fail
    // the ASSERT_TRUE below.
    Script({{.content = c.reply}});
    Workflow().SetPlanContent(kPlan);
    Error err = EnsureTasksFromPlan(*wf, ctx, out);
    ASSERT_TRUE(err) << c.reply;
    EXPECT_THAT(err.Text(), StartsWith(c.error)) << c.reply;
    EXPECT_THAT(wf->Tasks(), IsEmpty());
    EXPECT_EQ(wf->PlanContent(), kPlan);
  }
}

TEST_F(EnsureTasksTest, ModelAndBackendFailuresArePrefixed) {
  Workflow().SetPlanContent(kPlan);
  // Nothing has been scripted yet, so the backend lookup itself fails. Its error gets only the
  // "plan_parse: " prefix, while a failed request further down also gets "model: ".
  Error err = EnsureTasksFromPlan(*wf, ctx, out);
  EXPECT_EQ(err.Text(), "plan_parse: unknown model");

  Error boom = Error::New("connection refused");
  Script({{.err = boom}});
  err = EnsureTasksFromPlan(*wf, ctx, out);
  EXPECT_EQ(err.Text(), "plan_parse: model: connection refused");
  // The prefixes wrap the error instead of copying its text, so a caller can still recognise the
  // cause.
  EXPECT_TRUE(Is(err, boom));
  EXPECT_THAT(wf->Tasks(), IsEmpty());
}

TEST_F(EnsureTasksTest, ConcurrentExtractionsStoreOneList) {
  // The first model call waits until the second extraction has called the model too, so both
  // extract a list and both try to store it.
  std::latch both_asked(1);
  Script({{.content = kReply, .during = [&] { both_asked.wait(); }},
          {.content = kReply, .during = [&] { both_asked.count_down(); }}});
  // The workflow has to exist before the threads start, because Workflow() builds it without a
  // lock; the threads then use *wf directly.
  Workflow().SetPlanContent(kPlan);
  Error errs[2];
  {
    // Each thread writes its own element of errs, and both are joined at the end of this block, so
    // the checks below read finished results.
    std::jthread a([&] { errs[0] = EnsureTasksFromPlan(*wf, ctx, out); });
    std::jthread b([&] { errs[1] = EnsureTasksFromPlan(*wf, ctx, out); });
  }
  EXPECT_FALSE(errs[0]);
  EXPECT_FALSE(errs[1]);
  auto tasks = wf->Tasks();
  // Two tasks and not four: the lists were not appended to one another, and index 0 still points
  // at the right task.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].dependsOn, std::vector<int>{0});
}

TEST_F(EnsureTasksTest, AQueueFilledDuringTheModelCallIsNotOverwritten) {
  std::vector<Task> other = {{"Other extraction", "p", "general", {}}};
  // The workflow's callback needs the backend, and the scripted reply needs the workflow.
  // Declaring b empty and capturing it by reference breaks the circle, provided b is filled before
  // the extraction starts.
  std::shared_ptr<ScriptedBackend> b;
  MivoAgentWorkflow w(
      [&](const std::string&) { return std::expected<std::shared_ptr<ai::Backend>, Error>(b); });
  // Another extraction fills the queue while the model answers.
  b = std::make_shared<ScriptedBackend>(
      std::vector<ScriptedReply>{{.content = kReply, .during = [&] { w.SetTasks(other); }}});
  w.SetPlanContent(kPlan);
  // Losing to a list that is already there is no error; the extracted one is dropped silently.
  EXPECT_FALSE(EnsureTasksFromPlan(w, ctx, out));
  EXPECT_EQ(w.Tasks(), other);
}

TEST_F(EnsureTasksTest, AListFromAPlanChangedDuringTheModelCallIsDropped) {
  std::shared_ptr<ScriptedBackend> b;
  MivoAgentWorkflow w(
      [&](const std::string&) { return std::expected<std::shared_ptr<ai::Backend>, Error>(b); });
  b = std::make_shared<ScriptedBackend>(std::vector<ScriptedReply>{
      {.content = kReply, .during = [&] { w.SetPlanContent("# A new plan"); }}});
  w.SetPlanContent(kPlan);
  EXPECT_FALSE(EnsureTasksFromPlan(w, ctx, out));
  // The reply was made from kPlan, so storing its tasks would pair the new plan with steps taken
  // from the old one.
  EXPECT_THAT(w.Tasks(), IsEmpty());
  EXPECT_EQ(w.PlanContent(), "# A new plan");
}

}  // namespace
}  // namespace mivo::coding
