#pragma once

// The rules by which a TOML document maps onto the configuration records: records written as
// tables or positional arrays, enumerations written as a string or a one-entry table, and the
// errors with the path of keys to the failing value.

#include <toml++/toml.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/config/file.h"

namespace tarnwick::config::file {

using Path = std::vector<PathItem>;
using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

Path child(const Path& at, PathItem item);

std::unexpected<Error> fail(ErrorKind kind, Path path, const toml::source_region& where,
                            std::string message);

// What a value is, for messages: its kind and, for a scalar, the value as TOML writes it.
std::string describe(const toml::node& node);

std::unexpected<Error> wrong_type(const Path& at, const toml::node& node, std::string_view wanted);

// "`a`" or "one of `a`, `b`".
std::string one_of(std::span<const std::string_view> names);

enum class Presence {
  Required,   // absent from a table: missing-key error
  Defaulted,  // absent: the record's default, also at the end of a positional array
  Optional,   // absent from a table: stays absent; a positional array must still hold it
};

struct Field {
  std::string_view key;
  Presence presence;
};

struct Record {
  std::string_view description;  // "struct Apis"
  std::string_view too_short;    // "struct Apis with 2 elements"
  std::span<const Field> fields;
};

using FieldReader = std::function<Status(std::size_t index, const toml::node&, const Path&)>;

// A record is a table, read key by key in document order (toml++ keeps keys sorted, so the
// order comes from their source positions), or a positional array of its values in field order.
// A failing field ends reading; missing required keys are looked for only after every given key
// was read.
Status read_record(const toml::node& node, const Path& at, const Record& record,
                   const FieldReader& read_field);

struct Form {
  std::string_view name;
  bool has_data;
};

struct ChosenForm {
  std::size_t index;
  const toml::node* data;  // the form's value; null for a form given as a string
  Path path;               // to the form's value
};

// An enumeration is a string naming a form without data, or a table with exactly one entry whose
// key names the form and whose value is the form's data (an empty table or array for a form
// without data).
Result<ChosenForm> read_form(const toml::node& node, const Path& at, std::span<const Form> forms);

}  // namespace tarnwick::config::file
