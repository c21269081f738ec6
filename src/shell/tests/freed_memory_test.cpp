#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/freed_memory.h"

namespace velmora {
namespace {

int times_run = 0;
const void* collected_in = nullptr;
void count_give_back() { ++times_run; }
void count_collect(const void* context) {
  ++times_run;
  collected_in = context;
}

// Each of the engine's calls, found or not: run once (the collection in the context it was
// given) when found; when not, nothing runs and one line names the call that is missing.
TEST(FreedMemory, RunsTheEnginesOwnCallsWhenTheyAreThere) {
  int page = 0;
  struct Case {
    const char* what;
    const char* name;
    std::function<bool(const SymbolLookup&, const Say&)> run;
    void* call;
  };
  const Case cases[] = {
      {"the collection", "JSSynchronousGarbageCollectForDebugging",
       [&](const SymbolLookup& l, const Say& s) { return collect_page_garbage(&page, l, s); },
       reinterpret_cast<void*>(&count_collect)},
      {"the give-back", "_ZN3WTF27releaseFastMallocFreeMemoryEv",
       [](const SymbolLookup& l, const Say& s) { return give_back_freed_memory(l, s); },
       reinterpret_cast<void*>(&count_give_back)},
  };
  for (const auto& c : cases) {
    for (const bool found : {true, false}) {
      times_run = 0;
      collected_in = nullptr;
      std::vector<std::string> asked_for, said;
      const bool ran = c.run(
          [&](const char* name) -> void* {
            asked_for.push_back(name);
            return found ? c.call : nullptr;
          },
          [&](const std::string& line) { said.push_back(line); });
      EXPECT_EQ(ran, found) << c.what;
      EXPECT_EQ(times_run, found ? 1 : 0) << c.what;
      ASSERT_EQ(asked_for.size(), 1u) << c.what;
      EXPECT_EQ(asked_for[0], c.name) << c.what;
      ASSERT_EQ(said.size(), found ? 0u : 1u) << c.what;
      if (!found) EXPECT_NE(said[0].find(c.name), std::string::npos) << said[0];
    }
  }
  collected_in = nullptr;
  collect_page_garbage(&page, [](const char*) { return reinterpret_cast<void*>(&count_collect); }, [](const std::string&) {});
  EXPECT_EQ(collected_in, &page) << "collected in another context than the page's";
}

}  // namespace
}  // namespace velmora
