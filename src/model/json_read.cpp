// Readers of the shared records from JSON values and from the settings file's text.

#include "model/json.h"
#include "model/record_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <set>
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

// One field of a record: its key, whether it must be given, and how it is read into the record.
template <class T>
struct Field {
  std::string_view name;
  bool required;
  Read<void> (*read)(const json& value, T& record, const std::string& path);
};

template <class T, class M>
T member_owner(M T::*);

template <auto Member>
using OwnerOf = decltype(member_owner(Member));

template <auto Member>
Read<void> read_member(const json& v, OwnerOf<Member>& record, const std::string& path) {
  using M = std::remove_cvref_t<decltype(record.*Member)>;
  auto value = Reader<M>::read(v, path);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

template <auto Member>
constexpr Field<OwnerOf<Member>> field(std::string_view name, bool required) {
  return {name, required, &read_member<Member>};
}

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// A record: its name in messages, its fields in declaration order (which is also the order in
// which missing fields are reported) and how many leading elements its array form needs.
template <class T, std::size_t N>
struct Record {
  std::string_view name;
  std::array<Field<T>, N> fields;
  std::size_t array_min;
};

template <class T, std::size_t N>
Read<T> read_record(const json& v, const Record<T, N>& spec, const std::string& path) {
  T record{};  // fields with a default hold it; optional fields are none
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // The parsed object keeps its keys in ascending byte order: the first failing key decides.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (spec.fields[i].name != it.key()) continue;
        if (auto r = spec.fields[i].read(it.value(), record, join(path, it.key())); !r) {
          return std::unexpected(std::move(r.error()));
        }
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (spec.fields[i].required && !seen[i]) {
        return std::unexpected(fmt::format("missing field `{}`", join(path, spec.fields[i].name)));
      }
    }
    return record;
  }
  if (v.is_array()) {
    if (v.size() < spec.array_min) {
      return std::unexpected(fmt::format("{}invalid length {}, expected struct {} with {} elements", where(path),
                                         v.size(), spec.name, N));
    }
    if (v.size() > N) {
      return std::unexpected(fmt::format("{}invalid length {}, expected struct {} with at most {} elements",
                                         where(path), v.size(), spec.name, N));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = spec.fields[i].read(v[i], record, join(path, spec.fields[i].name)); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return record;
  }
  return type_error(path, fmt::format("struct {}", spec.name), v);
}

const Record<CropConfig, 4> kCrop{"CropConfig",
                                  {field<&CropConfig::x>("x", kRequired), field<&CropConfig::y>("y", kRequired),
                                   field<&CropConfig::width>("width", kRequired),
                                   field<&CropConfig::height>("height", kRequired)},
                                  4};

const Record<WatermarkConfig, 4> kWatermark{"WatermarkConfig",
                                            {field<&WatermarkConfig::image_path>("image_path", kRequired),
                                             field<&WatermarkConfig::position>("position", kRequired),
                                             field<&WatermarkConfig::opacity>("opacity", kRequired),
                                             field<&WatermarkConfig::scale>("scale", kRequired)},
                                            4};

const Record<TextWatermarkConfig, 6> kTextWatermark{
    "TextWatermarkConfig",
    {field<&TextWatermarkConfig::text>("text", kRequired),
     field<&TextWatermarkConfig::position>("position", kRequired),
     field<&TextWatermarkConfig::opacity>("opacity", kRequired),
     field<&TextWatermarkConfig::font_size>("font_size", kRequired),
     field<&TextWatermarkConfig::color>("color", kOptional),
     field<&TextWatermarkConfig::outline_color>("outline_color", kOptional)},
    4};

// Nested records are fields too.
template <>
struct Reader<CropConfig> {
  static Read<CropConfig> read(const json& v, const std::string& path) { return read_record(v, kCrop, path); }
};
template <>
struct Reader<WatermarkConfig> {
  static Read<WatermarkConfig> read(const json& v, const std::string& path) {
    return read_record(v, kWatermark, path);
  }
};
template <>
struct Reader<TextWatermarkConfig> {
  static Read<TextWatermarkConfig> read(const json& v, const std::string& path) {
    return read_record(v, kTextWatermark, path);
  }
};

const Record<ConvertSettings, 15> kConvertSettings{
    "ConvertSettings",
    {field<&ConvertSettings::output_format>("output_format", kRequired),
     field<&ConvertSettings::video_codec>("video_codec", kOptional),
     field<&ConvertSettings::width>("width", kOptional),
     field<&ConvertSettings::height>("height", kOptional),
     field<&ConvertSettings::fps>("fps", kOptional),
     field<&ConvertSettings::quality>("quality", kRequired),
     field<&ConvertSettings::start_frame>("start_frame", kOptional),
     field<&ConvertSettings::end_frame>("end_frame", kOptional),
     field<&ConvertSettings::watermark>("watermark", kOptional),
     field<&ConvertSettings::crop>("crop", kOptional),
     field<&ConvertSettings::alpha_channel>("alpha_channel", kRequired),
     field<&ConvertSettings::output_dir>("output_dir", kOptional),
     field<&ConvertSettings::background_color>("background_color", kOptional),
     field<&ConvertSettings::export_audio_sidecar>("export_audio_sidecar", kOptional),
     field<&ConvertSettings::text_watermark>("text_watermark", kOptional)},
    12};

const Record<AppSettings, 7> kAppSettings{"AppSettings",
                                          {field<&AppSettings::output_dir>("output_dir", kRequired),
                                           field<&AppSettings::default_format>("default_format", kRequired),
                                           field<&AppSettings::default_quality>("default_quality", kRequired),
                                           field<&AppSettings::max_concurrent_jobs>("max_concurrent_jobs", kRequired),
                                           field<&AppSettings::ffmpeg_path>("ffmpeg_path", kOptional),
                                           field<&AppSettings::recent_files>("recent_files", kRequired),
                                           field<&AppSettings::last_import_dir>("last_import_dir", kOptional)},
                                          6};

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
  return read_record(value, kConvertSettings, "");
}

std::expected<AppSettings, std::string> app_settings_from_json(const json& value) {
  return read_record(value, kAppSettings, "");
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
