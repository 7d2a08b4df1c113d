#pragma once
// Which host operations ("plugin:<group>|<op>") the page may call. The program's own commands
// (names without the "plugin:" prefix) are outside this check. An operation is admitted only for
// the page of the window "main" loaded from the program's own origin; anything not listed is
// refused, and nothing is scoped.

#include <string>
#include <string_view>

namespace kestrel::app {

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kMainWindowLabel = "main";

// True when `command` is a host operation granted to the window `label` for a page of the
// program's own origin (`local_page`).
bool operation_admitted(std::string_view command, std::string_view label, bool local_page);

// "Command <name> not allowed by ACL".
std::string not_allowed(std::string_view command);

}  // namespace kestrel::app
