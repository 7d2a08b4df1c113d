/*
 * Checks how the registry turns JSON arguments into typed handler parameters and a handler's
 * outcome into an answer. Calls go in by name; arguments are decoded first, and the handler runs
 * only if they all fit. Results have two layers: an empty optional for an unknown name, and inside
 * it either the answer text or an error. Thrown faults must come back as errors in that inner
 * layer.
 */
#include "commands/command_registry.h"

#include "base/out_of_memory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <new>
#include <stdexcept>

namespace kestrel::commands {
namespace {

using nlohmann::json;

// One call of a command taking `frame` (u32), `jobIds` (strings) and `data` (bytes); the handler
// counts its runs, so a refused call shows that it never ran.
struct Probe {
  AppState state{AppSettings{}};
  CommandRegistry registry;
  int runs = 0;

  // The Arg list follows the order of the handler's parameters after AppState&. The handler keeps
  // a pointer to this Probe, so a copied Probe would go on counting in the original.
  Probe() {
    registry.add(
        "probe",
        [this](AppState&, std::uint32_t frame, std::vector<std::string> ids, std::vector<std::uint8_t> data) {
          ++runs;
          return answer_json({{"frame", frame}, {"ids", ids}, {"data", data}});
        },
        Arg<std::uint32_t>{"frame"}, Arg<std::vector<std::string>>{"jobIds"}, Arg<std::vector<std::uint8_t>>{"data"});
    registry.add("nothing", [](AppState&) { return answer_null(); });
    registry.add("throws", [](AppState&) -> CommandResult { throw std::runtime_error("boom"); });
  }
  // Dereferences the optional, so the name must be registered; the unknown name below goes to
  // registry.run directly.
  CommandResult call(std::string_view name, const json& args) { return *registry.run(name, args, state); }
};

TEST(CommandArgs, DecodesOrRefusesBeforeTheHandlerRuns) {
  const json good_ids = json::array({"a", "b"});
  const json good_data = json::array({0, 255});
  struct Row {
    const char* what;
    json args;
    const char* error;  // empty: the call succeeds
  };
  // The bounds are those of a u32: 4294967295 is accepted and 4294967296, one more, is refused. In
  // the row where the first failing argument decides, jobIds is missing and data is no array as
  // well, yet the error names frame because it is declared first. A null in place of the arguments
  // counts as an object without keys, while an array is refused as no object.
  const Row rows[] = {
      {"smallest frame", {{"frame", 0}, {"jobIds", good_ids}, {"data", good_data}}, ""},
      {"largest frame", {{"frame", 4294967295u}, {"jobIds", good_ids}, {"data", good_data}}, ""},
      {"extra keys are ignored", {{"frame", 1}, {"jobIds", good_ids}, {"data", good_data}, {"x", 1}}, ""},
      {"negative",
       {{"frame", -1}, {"jobIds", good_ids}, {"data", good_data}},
       "Invalid argument \"frame\" of command \"probe\": expected an integer from 0 to 4294967295, got -1"},
      {"too large",
       {{"frame", 4294967296u}, {"jobIds", good_ids}, {"data", good_data}},
       "Invalid argument \"frame\" of command \"probe\": expected an integer from 0 to 4294967295, got 4294967296"},
      {"fraction",
       {{"frame", 1.5}, {"jobIds", good_ids}, {"data", good_data}},
       "Invalid argument \"frame\" of command \"probe\": expected an integer from 0 to 4294967295, got 1.5"},
      {"number as text",
       {{"frame", "5"}, {"jobIds", good_ids}, {"data", good_data}},
       "Invalid argument \"frame\" of command \"probe\": expected an integer from 0 to 4294967295, got a string"},
      {"missing",
       {{"jobIds", good_ids}, {"data", good_data}},
       "Invalid argument \"frame\" of command \"probe\": the key is missing"},
      {"snake_case key",
       {{"frame", 1}, {"job_ids", good_ids}, {"data", good_data}},
       "Invalid argument \"jobIds\" of command \"probe\": the key is missing"},
      {"string list with a number",
       {{"frame", 1}, {"jobIds", json::array({"a", 2})}, {"data", good_data}},
       "Invalid argument \"jobIds\" of command \"probe\": expected an array of strings, element 1 is 2"},
      {"byte above 255",
       {{"frame", 1}, {"jobIds", good_ids}, {"data", json::array({1, 256})}},
       "Invalid argument \"data\" of command \"probe\": expected an array of integers from 0 to 255, element 1 is 256"},
      {"first failing argument decides",
       {{"frame", -1}, {"data", 3}},
       "Invalid argument \"frame\" of command \"probe\": expected an integer from 0 to 4294967295, got -1"},
      {"no arguments object", json(), "Invalid argument \"frame\" of command \"probe\": the key is missing"},
      {"arguments not an object", json::array({1}),
       "Invalid argument \"frame\" of command \"probe\": the arguments are not a JSON object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new Probe for each row starts the run count at 0, so 1 after a success and 0 after a
    // refusal belong to this call alone.
    Probe p;
    auto result = p.call("probe", row.args);
    if (*row.error == '\0') {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(p.runs, 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.error);
      EXPECT_EQ(p.runs, 0);
    }
  }
}

TEST(CommandRegistry, AnswersNullUnknownNamesAndContainsThrownFaults) {
  Probe p;
  // The handler builds its object as frame, ids, data; the JSON library keeps keys sorted, so data
  // comes first in the text.
  EXPECT_EQ(p.call("probe", {{"frame", 7}, {"jobIds", {"x"}}, {"data", {1, 2}}})->text,
            R"({"data":[1,2],"frame":7,"ids":["x"]})");
  EXPECT_EQ(p.call("nothing", json())->text, "null");
  // Commands without arguments ignore whatever arrives.
  EXPECT_EQ(p.call("nothing", json::array({1}))->text, "null");
  EXPECT_EQ(p.call("throws", json()).error(), "Internal error in command throws: boom");
  // Names are matched by exact case. The missing command shows as an empty optional, not as an
  // error text.
  EXPECT_FALSE(p.registry.run("Nothing", json(), p.state).has_value());
  // The names come back sorted, not in the order they were added, which was probe, nothing,
  // throws.
  EXPECT_EQ(p.registry.names(), (std::vector<std::string>{"nothing", "probe", "throws"}));
}

// Each kind of fault a handler throws answers the call with its own plain text.
TEST(CommandRegistry, AThrownFaultAnswersByItsKind) {
  AppState state{AppSettings{}};
  CommandRegistry registry;
  registry.add("no_memory", [](AppState&) -> CommandResult { throw std::bad_alloc(); });
  registry.add("odd_throw", [](AppState&) -> CommandResult { throw 7; });
  registry.add("standard", [](AppState&) -> CommandResult { throw std::logic_error("broken rule"); });
  // A thrown int has no message to pass on, so its text ends at the command name. Running out of
  // memory answers a fixed text without the command name.
  const std::pair<const char*, std::string> rows[] = {
      {"no_memory", std::string(kOutOfMemoryText)},
      {"odd_throw", "Internal error in command odd_throw"},
      {"standard", "Internal error in command standard: broken rule"},
  };
  for (const auto& [name, error] : rows) {
    SCOPED_TRACE(name);
    const auto answer = registry.run(name, json(), state);
    // The fault must not look like an unknown command: the optional is filled, and the error sits
    // in the result inside it.
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), error);
  }
}

}  // namespace
}  // namespace kestrel::commands
