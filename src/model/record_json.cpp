/*
 * Turns records into JSON text by walking their field tables at compile time. The public functions
 * call to_text or list_to_text, which own a JsonWriter, or write_json, which adds a record to a
 * writer the caller holds. write_record emits an object and write_value picks the writer call from
 * each member's type, coming back to write_record for nested records. A failure stays in the
 * writer until finish hands it out as the result.
 */
#include "model/record_json.h"

#include "model/record_fields.h"

#include <concepts>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kestrel {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Declared ahead because write_value and write_record call each other.
template <HasRecordForm T>
void write_record(JsonWriter& w, const T& record);

// One field's value, by its type; `path_text` says how a path is written.
template <class T>
void write_value(JsonWriter& w, const T& value, PathText path_text) {
  // The order of the branches matters: bool is also an unsigned integral type and would otherwise
  // be written as a number, and a vector of bytes has to be caught before the general vector.
  if constexpr (std::same_as<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::unsigned_integral<T>) {
    w.integer(value);
  } else if constexpr (std::floating_point<T>) {
    w.number(value);
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(value);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    // The same malformed path gives replacement characters when Shown, but makes the whole text
    // fail when Exact.
    if (path_text == PathText::Shown) {
      w.string(value.native());
    } else {
      w.path(value);
    }
  } else if constexpr (std::is_enum_v<T>) {
    w.wire(value);
  } else if constexpr (IsOptional<T>::value) {
    // The path choice is passed on, so an optional path follows its field's rule; an empty
    // optional becomes null.
    w.optional(value, [&](const auto& v) { write_value(w, v, path_text); });
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    w.bytes(value);
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_value(w, item, path_text);
    w.end_array();
  } else {
    // What is left must have a RecordForm table, otherwise the call does not compile.
    write_record(w, value);
  }
}

template <class T, auto Member>
void write_field(JsonWriter& w, const T& record, const Key<Member>& field) {
  w.key(field.name);
  write_value(w, record.*Member, field.path);
}

// An object of the record's fields, in its table's order.
template <HasRecordForm T>
void write_record(JsonWriter& w, const T& record) {
  w.begin_object();
  // The fold over the comma operator runs left to right, which keeps the table's order in the
  // text.
  std::apply([&](const auto&... field) { (write_field(w, record, field), ...); }, RecordForm<T>::fields);
  w.end_object();
}

template <class T>
JsonText to_text(const T& record, JsonWriter::Style style = JsonWriter::Style::Compact) {
  JsonWriter w(style);
  write_record(w, record);
  // finish can only be called on an rvalue, as it moves the text out of the writer.
  return std::move(w).finish();
}

// An empty span gives "[]". The records share one writer, so a single failing record fails the
// whole list.
template <class T>
JsonText list_to_text(std::span<const T> records) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : records) write_record(w, r);
  w.end_array();
  return std::move(w).finish();
}

}  // namespace

void write_json(JsonWriter& w, const CropConfig& c) { write_record(w, c); }
void write_json(JsonWriter& w, const WatermarkConfig& m) { write_record(w, m); }
void write_json(JsonWriter& w, const TextWatermarkConfig& m) { write_record(w, m); }
void write_json(JsonWriter& w, const ConvertSettings& s) { write_record(w, s); }
void write_json(JsonWriter& w, const SwfInfo& i) { write_record(w, i); }
void write_json(JsonWriter& w, const Job& j) { write_record(w, j); }
void write_json(JsonWriter& w, const JobSummary& r) { write_record(w, r); }
void write_json(JsonWriter& w, const PreviewFrame& f) { write_record(w, f); }
void write_json(JsonWriter& w, const AppSettings& s) { write_record(w, s); }

JsonText convert_settings_to_json(const ConvertSettings& s) { return to_text(s); }
JsonText swf_info_to_json(const SwfInfo& i) { return to_text(i); }
JsonText swf_infos_to_json(std::span<const SwfInfo> infos) { return list_to_text(infos); }
JsonText job_to_json(const Job& j) { return to_text(j); }
JsonText job_summaries_to_json(std::span<const JobSummary> rows) { return list_to_text(rows); }
JsonText preview_frame_to_json(const PreviewFrame& f) { return to_text(f); }
JsonText settings_to_pretty_json(const AppSettings& s) { return to_text(s, JsonWriter::Style::Pretty); }
JsonText settings_to_json(const AppSettings& s) { return to_text(s); }

std::string job_status_to_json(JobStatus status) {
  JsonWriter w;
  w.wire(status);
  // Dereferenced without a check because wire writes through string, which never sets the writer's
  // error. The result keeps its JSON quotes, as in "Running".
  return *std::move(w).finish();
}

}  // namespace kestrel
