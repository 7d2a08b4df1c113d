#include "commands/format_commands.h"

#include "model/format_traits.h"

#include <nlohmann/json.hpp>

namespace kestrel::commands {

void register_format_commands(CommandRegistry& registry) {
  registry.add("get_output_formats", [](AppState&) {
    // Assembled as a generic value, so each object's keys come out in ascending order.
    auto list = nlohmann::json::array();
    for (const FormatTraits& f : format_list())
      list.push_back({{"id", wire_name(f.format)}, {"name", f.list_name}, {"ext", f.extension}});
    return answer_json(list);
  });
}

}  // namespace kestrel::commands
