#pragma once
// CommandRegistry: the named commands, each with the keys and types of its arguments and its
// handler. Arguments are decoded in parameter order before the handler runs; the first one that
// is missing or does not decode answers the call with its error text and the handler is not run.
// Each area registers its own commands (register_settings_commands and so on).

#include "commands/app_state.h"
#include "commands/command_args.h"
#include "commands/command_result.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kestrel::commands {

// One parameter of a command: its key in the arguments object; its type is T.
template <class T>
struct Arg {
  std::string_view key;
};

class CommandRegistry {
 public:
  // What a call takes the moment it arrives, before it starts on a thread of its own: a place in
  // a line, for the commands whose effects must land in the order they were sent (several calls
  // sent in a row otherwise run in whatever order their threads happen to reach their locks).
  // Empty for most commands.
  using Arrival = std::shared_ptr<void>;

  // Takes the arguments object of the call (null when the call sent none).
  using Handler = std::function<CommandResult(const nlohmann::json& args, AppState& state, Arrival& arrival)>;

  // Adds a command. `handler` is called as handler(state, T...) with the decoded arguments.
  // A name can be added once; adding it again replaces nothing and is a programming error.
  template <class... T, class F>
  void add(std::string name, F handler, Arg<T>... params) {
    Handler bound = bind_arguments(
        name,
        [handler = std::move(handler)](AppState& state, Arrival&, T&&... v) { return handler(state, std::move(v)...); },
        params...);
    add_raw(std::move(name), std::move(bound), {});
  }

  // A command whose calls take a `Token` on arrival (`take(state)`, on the thread that receives
  // the call); `handler` is called as handler(state, token, T...). The token goes when the call
  // ends, also when its arguments do not decode.
  template <class Token, class... T, class Take, class F>
  void add_in_order(std::string name, Take take, F handler, Arg<T>... params) {
    Handler bound = bind_arguments(
        name,
        [handler = std::move(handler)](AppState& state, Arrival& arrival, T&&... v) {
          return handler(state, *static_cast<Token*>(arrival.get()), std::move(v)...);
        },
        params...);
    add_raw(std::move(name), std::move(bound),
            [take = std::move(take)](AppState& state) -> Arrival { return std::make_shared<Token>(take(state)); });
  }

  // What the named call takes on arrival (empty for most commands and for unknown names).
  Arrival arrive(std::string_view name, AppState& state) const;
  // Runs the named command to completion, with what it took on arrival (taken here when
  // `arrival` is empty). Unknown names answer none. Nothing thrown by a handler escapes: it
  // becomes the failure text.
  std::optional<CommandResult> run(std::string_view name, const nlohmann::json& args, AppState& state,
                                   Arrival arrival = {}) const;
  bool contains(std::string_view name) const;
  // Every name, in ascending order.
  std::vector<std::string> names() const;

 private:
  using Take = std::function<Arrival(AppState&)>;
  struct Entry {
    Handler handler;
    Take take;  // empty: the command takes nothing on arrival
  };
  void add_raw(std::string name, Handler handler, Take take);

  // The handler that decodes the arguments in parameter order and calls `call(state, arrival, T...)`.
  template <class... T, class Call>
  static Handler bind_arguments(const std::string& name, Call call, Arg<T>... params) {
    return [command = name, call = std::move(call), params...](const nlohmann::json& args, AppState& state,
                                                               Arrival& arrival) -> CommandResult {
      std::tuple<std::optional<T>...> values;
      std::optional<std::string> error;
      decode_each(args, command, values, error, std::index_sequence_for<T...>{}, params...);
      if (error) return std::unexpected(std::move(*error));
      return std::apply([&](auto&... v) { return call(state, arrival, std::move(*v)...); }, values);
    };
  }

  template <class Tuple, std::size_t... I, class... P>
  static void decode_each([[maybe_unused]] const nlohmann::json& args, [[maybe_unused]] std::string_view command,
                          Tuple& values, std::optional<std::string>& error, std::index_sequence<I...>,
                          const P&... params) {
    // Left to right, stopping at the first failure (a command without arguments decodes none).
    (void)((decode_one(args, command, std::get<I>(values), error, params) && ...));
  }

  template <class T>
  static bool decode_one(const nlohmann::json& args, std::string_view command, std::optional<T>& out,
                         std::optional<std::string>& error, const Arg<T>& param) {
    auto value = decode_arg<T>(args, param.key, command);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out = std::move(*value);
    return true;
  }

  std::map<std::string, Entry, std::less<>> handlers_;
};

}  // namespace kestrel::commands
