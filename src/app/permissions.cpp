#include "app/permissions.h"

#include <algorithm>
#include <array>

namespace kestrel::app {

namespace {

// Every operation here is granted to window "main", for the local page only, without a scope.
// Operations that change a window (show, hide, focus, close, move, resize, retitle) are absent:
// the host shows and focuses the window itself. Shell execution of programs is absent too; only
// opening an address is granted.
constexpr std::array<std::string_view, 13> kGranted = {
    "plugin:app|identifier", "plugin:app|name",    "plugin:app|version",  "plugin:dialog|ask", "plugin:dialog|confirm",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",  "plugin:event|emit", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:shell|open",  "plugin:window|title",
};
static_assert(std::ranges::is_sorted(kGranted));

}  // namespace

bool operation_admitted(std::string_view command, std::string_view label, bool local_page) {
  if (label != kMainWindowLabel || !local_page) return false;
  return std::ranges::binary_search(kGranted, command);
}

std::string not_allowed(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

}  // namespace kestrel::app
