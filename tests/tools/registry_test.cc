/*
 * Checks which tools are offered in which situation, in what order and with what descriptions, and
 * that calling one by name reaches its body. The first half compares lists of tool names built
 * from a project's settings with the fixed lists below, then looks into the definitions
 * themselves. The second half runs calls through `Execute` with a real project directory and
 * recorded events. The order of definitions is part of what is tested throughout, so a new tool or
 * a moved one has to be entered in these lists too.
 */
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "support/project_settings.h"
#include "tools/defs.h"
#include "tools/exec.h"
#include "tools/tool_fixture.h"

namespace mivo::tools {
namespace {

using mivo::testing::SettingsWithProjectFile;

// Runs `check` with the checks that a project's config.yaml holding `yaml` gives.
void WithChecks(const std::string& yaml,
                const std::function<bool(const settings::Tools& checks)>& check) {
  // The settings may be gone once this line is done, so `check` should use the reference only
  // while it runs. A failure here says just "false"; the lists that differ are printed by Same.
  EXPECT_TRUE(check(SettingsWithProjectFile(yaml).tools));
}
using nlohmann::json;

std::vector<std::string> Names(const std::vector<ToolDef>& defs) {
  std::vector<std::string> names;
  for (const ToolDef& d : defs) names.push_back(d.Function.Name);
  return names;
}

// The order is the one in which definitions are handed out, and the tests compare it element by
// element.
const std::vector<std::string> kFixed = {"read_file", "write_file", "edit_file",   "list_dir",
                                         "glob",      "grep",       "run_command", "ask_question"};
// The fixed tools without write_file and edit_file, in the same order.
const std::vector<std::string> kPlan = {"read_file", "list_dir",    "glob",
                                        "grep",      "run_command", "ask_question"};
// The plan's tools without the shell and the question.
const std::vector<std::string> kReadOnly = {"read_file", "list_dir", "glob", "grep"};

// Gives a bool and not a gtest failure so that several comparisons can be joined with && in one
// check. The first that differs ends the chain, so only that one is printed.
bool Same(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got == want) return true;
  std::cerr << "got " << ::testing::PrintToString(got) << " want " << ::testing::PrintToString(want)
            << "\n";
  return false;
}

TEST(RegistryTest, WithoutConfigEightToolsInOrder) {
  WithChecks("", [](const settings::Tools& checks) {
    return Same(Names(DefsWithConfig(checks)), kFixed) && Same(Names(PlanDefs({})), kPlan);
  });
}

// A check called "tests" in the settings becomes the tool "run_tests", placed after all fixed
// ones.
TEST(RegistryTest, ConfiguredChecksComeLast) {
  WithChecks("tools:\n  tests:\n    enabled: true\n", [](const settings::Tools& checks) {
    std::vector<std::string> want = kFixed;
    want.push_back("run_tests");
    return Same(Names(DefsWithConfig(checks)), want);
  });
  // The linter comes before the tests although the settings name them the other way round, and
  // "other" adds no tool even though it is enabled. The plan and read-only lists take no settings
  // and stay as they were.
  WithChecks(
      "tools:\n  tests:\n    enabled: true\n  linter:\n    enabled: true\n  other:\n    enabled: "
      "true\n",
      [](const settings::Tools& checks) {
        std::vector<std::string> want = kFixed;
        want.push_back("run_linter");
        want.push_back("run_tests");
        return Same(Names(DefsWithConfig(checks)), want) && Same(Names(PlanDefs({})), kPlan) &&
               Same(Names(ReadOnlyDefs()), kReadOnly) &&
               Same(Names(OnlyDefs({"run_tests", "grep"}, checks)), {"grep", "run_tests"});
      });
}

// The names asked for work as a set: their order is ignored, an unknown one is dropped and one
// given twice yields one definition. An empty set gives no tools, not all of them.
TEST(RegistryTest, OnlyDefsKeepsTheRegistryOrder) {
  EXPECT_EQ(Names(OnlyDefs({"ask_question", "read_file"}, {})),
            (std::vector<std::string>{"read_file", "ask_question"}));
  EXPECT_EQ(Names(OnlyDefs({"no_such_tool", "glob", "glob"}, {})),
            std::vector<std::string>{"glob"});
  EXPECT_TRUE(OnlyDefs({}, {}).empty());
}

// Disabling a name the plan does not hold, such as write_file, changes nothing and is no error.
TEST(RegistryTest, PlanDefsDropsTheDisabledOnes) {
  EXPECT_EQ(Names(PlanDefs({"ask_question", "run_command"})), kReadOnly);
  EXPECT_EQ(Names(PlanDefs({"write_file", "nothing"})), kPlan);
}

TEST(RegistryTest, ReadOnlyDefsLeaveOutQuestionsAndTheShell) {
  EXPECT_EQ(Names(ReadOnlyDefs()), kReadOnly);
}

TEST(RegistryTest, DefinitionsAreCompleteAndTruthful) {
  // The exact parameter names for each tool. A tool added with parameters but not entered here
  // fails below, since looking up an unknown name gives an empty set.
  std::map<std::string, std::set<std::string>> params = {
      {"read_file", {"path", "offset"}},
      {"write_file", {"path", "content"}},
      {"edit_file", {"path", "oldString", "newString", "replaceAll"}},
      {"list_dir", {"path"}},
      {"glob", {"pattern", "path"}},
      {"grep", {"pattern", "include", "path"}},
      {"run_command", {"command"}},
      {"ask_question", {"question"}},
  };
  for (const ToolDef& d : DefsWithConfig({})) {
    SCOPED_TRACE(d.Function.Name);
    EXPECT_EQ(d.Type, "function");
    EXPECT_TRUE(d.Execute);
    // An ASSERT, because the lines after it go through Parameters.
    ASSERT_TRUE(d.Function.Parameters);
    EXPECT_EQ(d.Function.Parameters->Type, "object");
    std::set<std::string> names;
    for (const auto& [name, prop] : d.Function.Parameters->Properties) {
      names.insert(name);
      EXPECT_FALSE(prop.Description.empty());
    }
    EXPECT_EQ(names, params[d.Function.Name]);
    const std::string& text = d.Function.Description;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("${"), std::string::npos) << "unfilled placeholder";
    // Parameter names that no tool in the table above takes; a description that mentions one would
    // have the model send an argument that does nothing.
    for (const char* absent : {"`workdir`", "`timeout`", "`description`", "`multiple`"}) {
      EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
  }
  auto read = OnlyDefs({"read_file"}, {});
  // read_file returns lines as they are, with no number in front, so its description must not
  // promise one.
  EXPECT_EQ(read[0].Function.Description.find("<line>:"), std::string::npos);
  EXPECT_EQ(OnlyDefs({"list_dir"}, {})[0].Function.Description,
            "List directory entries by name. Path is absolute. Default path is current directory.");
  // Looks at the definition in its JSON form. Only the path is required, and the offset is
  // declared an integer even though the tool body also accepts a fraction.
  nlohmann::ordered_json j = read[0];
  EXPECT_EQ(j["function"]["parameters"]["required"], json::array({"path"}));
  EXPECT_EQ(j["function"]["parameters"]["properties"]["offset"]["type"], "integer");
}

// Parameters are held through a pointer, so definitions that shared one object would pass this
// damage on. The 2 expected at the end are read_file's path and offset.
TEST(RegistryTest, EachCallBuildsFreshDefinitions) {
  auto first = DefsWithConfig({});
  first[0].Function.Parameters->Properties.clear();
  first[0].Function.Name = "changed";
  auto second = DefsWithConfig({});
  EXPECT_EQ(second[0].Function.Name, "read_file");
  EXPECT_EQ(second[0].Function.Parameters->Properties.size(), 2u);
}

class ExecuteTest : public ToolTest {};

TEST_F(ExecuteTest, DispatchesByExactName) {
  int calls = 0;
  // Three definitions without an Execute callback. The first keeps it that way and differs from
  // the second only in its capital letter.
  std::vector<ToolDef> defs(3, ToolDef(ToolEffect::kReadOnly));
  defs[0].Function.Name = "Echo";
  defs[1].Function.Name = "echo";
  defs[1].Execute = [&](const std::shared_ptr<Context>&, const json& args, OutputChannel&) {
    ++calls;
    // Text and error are both set, to show that Execute passes on the two of them untouched.
    return ToolResult{args.value("v", ""), Error::New("kept")};
  };
  defs[2] = defs[1];
  defs[2].Execute = nullptr;  // a later duplicate is never reached

  ToolResult r = Execute(ctx, defs, "echo", {{"v", "hi"}}, out);
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.err.Text(), "kept");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Execute(ctx, defs, "Echo", {}, out).err.Text(), "tool Echo has no Execute callback");
  EXPECT_EQ(Execute(ctx, defs, "nope", {}, out).err.Text(), "unknown tool: nope");
  EXPECT_EQ(Execute(ctx, {}, "", {}, out).err.Text(), "unknown tool: ");
  auto debug = out.Events(KindDebug);
  // One debug event for each of the four calls, sent before it is known whether the name can be
  // run, so the unknown names are logged too.
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0].Text, "Execute: echo");
  EXPECT_EQ(debug[2].Text, "Execute: nope");
}

TEST_F(ExecuteTest, RunsTheRegisteredBodies) {
  project.Write("a.txt", "alpha\n");
  auto defs = DefsWithConfig({});
  EXPECT_EQ(Execute(ctx, defs, "read_file", {{"path", "a.txt"}}, out).text, "alpha");
  EXPECT_EQ(Execute(ctx, defs, "grep", {{"pattern", "alp"}}, out).text,
            project.Join("a.txt") + ": 1");
}

// A resumed transcript shows a stored call by its definition's Announce: it must be the very line
// the tool's body shows when the call runs.
TEST_F(ExecuteTest, AnnouncedCallLineIsTheOneTheBodySends) {
  project.Write("a.txt", "alpha\n");
  // Only the announced lines are compared, not the results. By the time grep looks for "alp",
  // edit_file has already turned the word into "beta", and that does not matter.
  const std::vector<std::pair<std::string, json>> calls = {
      {"read_file", {{"path", "a.txt"}}},
      {"read_file", {{"path", "a.txt"}, {"offset", 2}}},
      {"write_file", {{"path", "new.txt"}, {"content", "x"}}},
      {"edit_file", {{"path", "a.txt"}, {"oldString", "alpha"}, {"newString", "beta"}}},
      {"list_dir", json::object()},
      {"list_dir", {{"path", "."}}},
      {"glob", {{"pattern", "*.txt"}}},
      {"grep", {{"pattern", "alp"}, {"include", "*.txt"}}},
      {"run_command", {{"command", "echo hi"}}},
      {"run_linter", json::object()},
      {"run_tests", json::object()},
  };
  // The two checks have to be enabled or run_linter and run_tests would not be among the
  // definitions.
  auto defs = DefsWithConfig(
      SettingsWithProjectFile("tools:\n  tests:\n    enabled: true\n  linter:\n    enabled: true\n")
          .tools);
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool + " " + args.dump());
    const ToolDef* def = FindDef(defs, tool);
    ASSERT_NE(def, nullptr);
    ASSERT_TRUE(def->Announce);
    // A new recorder for each call, so the count of one below is about this call alone.
    mivo::testing::RecordingOutput ran;
    Execute(ctx, defs, tool, args, ran);
    auto sent = ran.Events(KindToolCall);
    ASSERT_EQ(sent.size(), 1u);
    // Announce gets the arguments and nothing else, so the body's line must not depend on anything
    // it learns while running, such as the file's content.
    OutputEvent announced = def->Announce(args);
    EXPECT_EQ(announced.Kind, KindToolCall);
    EXPECT_EQ(announced.Name, sent[0].Name);
    EXPECT_EQ(announced.Text, sent[0].Text);
  }
}

}  // namespace
}  // namespace mivo::tools
