// Readers of the shared records from JSON values and from the settings file's text.

#include "model/json.h"
#include "model/record_fields.h"
#include "model/record_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

namespace kestrel {
namespace {

using nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// A short rendering of a received value for messages.
std::string describe(const json& v) {
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// "field `crop.width`: " or nothing at the top level.
std::string where(const std::string& path) { return path.empty() ? std::string() : fmt::format("field `{}`: ", path); }

std::string join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

std::unexpected<std::string> type_error(const std::string& path, std::string_view expected, const json& got) {
  return std::unexpected(fmt::format("{}expected {}, found {}", where(path), expected, describe(got)));
}

// Reader<T>::read(value, path): one field's value of type T.
template <class T>
struct Reader;

template <class U>
requires std::unsigned_integral<U>
struct Reader<U> {
  static Read<U> read(const json& v, const std::string& path) {
    constexpr std::uint64_t max = std::numeric_limits<U>::max();
    // Parsed non-negative integers are unsigned; a signed one may still come from built values.
    if (v.is_number_unsigned()) {
      if (auto n = v.get<std::uint64_t>(); n <= max) return static_cast<U>(n);
    } else if (v.is_number_integer()) {
      if (auto n = v.get<std::int64_t>(); n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<U>(n);
    }
    return type_error(path, fmt::format("an integer from 0 to {}", max), v);
  }
};

template <>
struct Reader<bool> {
  static Read<bool> read(const json& v, const std::string& path) {
    if (v.is_boolean()) return v.get<bool>();
    return type_error(path, "true or false", v);
  }
};

template <>
struct Reader<double> {
  static Read<double> read(const json& v, const std::string& path) {
    if (v.is_number()) return v.get<double>();
    return type_error(path, "a number", v);
  }
};

template <>
struct Reader<float> {
  static Read<float> read(const json& v, const std::string& path) {
    if (v.is_number()) return static_cast<float>(v.get<double>());
    return type_error(path, "a number", v);
  }
};

template <>
struct Reader<std::string> {
  static Read<std::string> read(const json& v, const std::string& path) {
    if (v.is_string()) return v.get<std::string>();
    return type_error(path, "a string", v);
  }
};

template <>
struct Reader<std::filesystem::path> {
  static Read<std::filesystem::path> read(const json& v, const std::string& path) {
    if (v.is_string()) return std::filesystem::path(v.get_ref<const std::string&>());
    return type_error(path, "a path string", v);
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Read<std::optional<T>> read(const json& v, const std::string& path) {
    if (v.is_null()) return std::optional<T>();
    return Reader<T>::read(v, path);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(const json& v, const std::string& path) {
    if (!v.is_array()) return type_error(path, "an array", v);
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = Reader<T>::read(v[i], fmt::format("{}[{}]", path, i));
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// An enumeration: a wire name in a string, or an object whose one key is a wire name and whose
// value is null.
template <class E>
requires std::is_enum_v<E>
struct Reader<E> {
  static Read<E> read(const json& v, const std::string& path) {
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1) {
      name = &v.begin().key();
    } else {
      return type_error(path, fmt::format("a string holding one of {}", accepted()), v);
    }
    auto value = from_wire_name<E>(*name);
    if (!value) {
      return std::unexpected(
          fmt::format("{}unknown variant {}, expected one of {}", where(path), describe(json(*name)), accepted()));
    }
    if (v.is_object() && !v.begin().value().is_null()) {
      return type_error(join(path, *name), "null", v.begin().value());
    }
    return *value;
  }

  static std::string accepted() {
    std::string list;
    for (auto n : wire_names<E>()) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
    return list;
  }
};

// One field of a record as the reader walks it: its key, whether it must be given, and how it is
// read into the record.
template <class T>
struct Field {
  std::string_view name;
  bool required;
  Read<void> (*read)(const json& value, T& record, const std::string& path);
};

template <auto Member, class T>
Read<void> read_member(const json& v, T& record, const std::string& path) {
  using M = std::remove_cvref_t<decltype(record.*Member)>;
  auto value = Reader<M>::read(v, path);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

template <class T, auto Member>
constexpr Field<T> field_of(const Key<Member>& key) {
  return {key.name, key.need == Need::Required, &read_member<Member, T>};
}

// The reader's fields of a record, from its table.
template <HasRecordForm T>
constexpr auto kFields =
    std::apply([](const auto&... keys) { return std::array<Field<T>, sizeof...(keys)>{field_of<T>(keys)...}; },
               RecordForm<T>::fields);

// The object form: the keys that name a field are read, then every required field must have
// been given.
template <HasRecordForm T>
Read<void> read_object(const json& v, T& record, const std::string& path) {
  constexpr auto& fields = kFields<T>;
  std::array<bool, fields.size()> seen{};
  // The parsed object keeps its keys in ascending byte order: the first failing key decides.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != it.key()) continue;
      if (auto r = fields[i].read(it.value(), record, join(path, it.key())); !r) return r;
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(fmt::format("missing field `{}`", join(path, fields[i].name)));
    }
  }
  return {};
}

// The array form: the fields in table order, at least the leading array_min of them.
template <HasRecordForm T>
Read<void> read_array(const json& v, T& record, const std::string& path) {
  constexpr auto& fields = kFields<T>;
  constexpr std::string_view name = RecordForm<T>::name;
  if (v.size() < RecordForm<T>::array_min) {
    return std::unexpected(fmt::format("{}invalid length {}, expected struct {} with {} elements", where(path),
                                       v.size(), name, fields.size()));
  }
  if (v.size() > fields.size()) {
    return std::unexpected(fmt::format("{}invalid length {}, expected struct {} with at most {} elements", where(path),
                                       v.size(), name, fields.size()));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto r = fields[i].read(v[i], record, join(path, fields[i].name)); !r) return r;
  }
  return {};
}

template <HasRecordForm T>
Read<T> read_record(const json& v, const std::string& path) {
  if (!v.is_object() && !v.is_array()) return type_error(path, fmt::format("struct {}", RecordForm<T>::name), v);
  T record{};  // fields with a default hold it; optional fields are none
  if (auto r = v.is_object() ? read_object(v, record, path) : read_array(v, record, path); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return record;
}

// Nested records are fields too.
template <HasRecordForm T>
struct Reader<T> {
  static Read<T> read(const json& v, const std::string& path) { return read_record<T>(v, path); }
};

// Parses JSON text that may be followed only by blanks, tabs, CR and LF. A key given twice in
// one object is an error naming the key.
Read<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !duplicate && !open_objects.empty()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(name).second) duplicate = name;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<ConvertSettings, std::string> convert_settings_from_json(const json& value) {
  return read_record<ConvertSettings>(value, "");
}

std::expected<AppSettings, std::string> app_settings_from_json(const json& value) {
  return read_record<AppSettings>(value, "");
}

std::expected<AppSettings, std::string> app_settings_from_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return app_settings_from_json(*value);
}

std::expected<OutputFormat, std::string> output_format_from_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Reader<OutputFormat>::read(*value, "");
}

}  // namespace kestrel
