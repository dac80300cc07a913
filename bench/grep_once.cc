// One grep call the way the agent makes it: a context whose base path is the tree, the tool body,
// the result text on stdout. bench/grep_vs_ripgrep.sh times it beside ripgrep.
//
//   bench_grep_once <tree> <pattern> [include]
#include <iostream>
#include <string>

#include "core/context.h"
#include "silent_output.h"
#include "tools/bodies.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: bench_grep_once <tree> <pattern> [include]\n";
    return 2;
  }
  nlohmann::json args = {{"pattern", argv[2]}};
  if (argc == 4) args["include"] = argv[3];
  mivo::bench::SilentOutput out;
  auto result = mivo::tools::RunGrep(mivo::NewContext(mivo::CancelCtx(), argv[1]), args, out);
  if (result.err) {
    std::cerr << result.err.Text() << "\n";
    return 1;
  }
  std::cout << result.text << "\n";
  return 0;
}
