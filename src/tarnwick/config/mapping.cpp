/*
 * Reads parsed TOML nodes by a description of what they may hold: read_record passes each value of
 * a table or positional array to a callback, and read_form picks the alternative that a string or
 * one-entry table names. Both lengthen the path as they step into a value, so an error knows where
 * it arose. Errors are built by fail, and the first one goes straight back to the caller, ending
 * the walk. format_error later turns such an error into text for the user.
 */
#include "tarnwick/config/mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace tarnwick::config::file {
namespace {

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

}  // namespace

Path child(const Path& at, PathItem item) {
  // Works on a copy, so the caller can go on using the parent path for the next sibling.
  Path path = at;
  path.push_back(std::move(item));
  return path;
}

std::unexpected<Error> fail(ErrorKind kind, Path path, const toml::source_region& where,
                            std::string message) {
  // Only the start of the region is kept. A line of 0 means there is no position, and format_error
  // then leaves it out.
  return std::unexpected(
      Error{kind, std::move(path), std::move(message), where.begin.line, where.begin.column});
}

// Tables and arrays return their bare kind at once, while scalars leave the switch with a prefix
// to which the value is added, so the integer 5 becomes "integer 5".
std::string describe(const toml::node& node) {
  std::ostringstream text;
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      text << "string ";
      break;
    case toml::node_type::integer:
      text << "integer ";
      break;
    case toml::node_type::floating_point:
      text << "float ";
      break;
    case toml::node_type::boolean:
      text << "boolean ";
      break;
    case toml::node_type::date:
      text << "date ";
      break;
    case toml::node_type::time:
      text << "time ";
      break;
    case toml::node_type::date_time:
      text << "date-time ";
      break;
    case toml::node_type::none:
      return "nothing";
  }
  // visit passes the node as its concrete type, and the compile-time test limits printing to
  // scalar values.
  node.visit([&](const auto& value) {
    if constexpr (toml::is_value<decltype(value)>) text << value;
  });
  return text.str();
}

std::unexpected<Error> wrong_type(const Path& at, const toml::node& node, std::string_view wanted) {
  return fail(ErrorKind::WrongType, at, node.source(),
              fmt::format("invalid type: {}, expected {}", describe(node), wanted));
}

std::string one_of(std::span<const std::string_view> names) {
  std::string list;
  for (std::string_view name : names) {
    // The list is empty only before the first name, so the separator lands between names and not
    // in front.
    list += list.empty() ? "" : ", ";
    list += fmt::format("`{}`", name);
  }
  return names.size() == 1 ? list : "one of " + list;
}

Status read_record(const toml::node& node, const Path& at, const Record& record,
                   const FieldReader& read_field) {
  if (const toml::table* table = node.as_table()) {
    // Holds pointers to the table's own keys and nodes, not copies, so they are good only while
    // the node is alive and unchanged.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return before(a.first->source().begin, b.first->source().begin);
    });
    // One flag per field, under the same index as record.fields, for the search for missing keys
    // below.
    std::vector<bool> given(record.fields.size());
    for (const auto& [key, value] : entries) {
      const auto field = std::find_if(record.fields.begin(), record.fields.end(),
                                      [&](const Field& f) { return f.key == key->str(); });
      const Path path = child(at, std::string(key->str()));
      // An unknown key is reported at the key's own position, not at its value, and the message
      // lists the keys the record knows.
      if (field == record.fields.end()) {
        std::vector<std::string_view> keys;
        for (const Field& f : record.fields) keys.push_back(f.key);
        return fail(ErrorKind::UnknownKey, path, key->source(),
                    fmt::format("unknown key `{}`, expected {}", key->str(), one_of(keys)));
      }
      // The position in record.fields is all the callback learns about which field this is, so its
      // cases must follow the order of that list.
      const auto index = static_cast<std::size_t>(field - record.fields.begin());
      given[index] = true;
      if (auto read = read_field(index, *value, path); !read) return read;
    }
    // Goes in field order, so the first absent required field is the one named. The error carries
    // the record's path, since the key itself has none. Other absent fields never reach the
    // callback.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (!given[i] && record.fields[i].presence == Presence::Required) {
        return fail(ErrorKind::MissingKey, at, node.source(),
                    fmt::format("missing key `{}`", record.fields[i].key));
      }
    }
    return {};
  }
  if (const toml::array* array = node.as_array()) {
    // With fields Required, Optional, Defaulted, an array of two passes, while an array of one
    // fails at index 1, after its first value has already been read.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (i < array->size()) {
        if (auto read = read_field(i, *array->get(i), child(at, i)); !read) return read;
      } else if (record.fields[i].presence != Presence::Defaulted) {
        return fail(ErrorKind::InvalidLength, at, node.source(),
                    fmt::format("invalid length {}, expected {}", array->size(), record.too_short));
      }
    }
    return {};  // values after the last field are not read
  }
  return wrong_type(at, node, record.description);
}

Result<ChosenForm> read_form(const toml::node& node, const Path& at, std::span<const Form> forms) {
  std::vector<std::string_view> names;
  for (const Form& form : forms) names.push_back(form.name);
  // Returns the position in names, which matches that in forms; a name not found gives
  // forms.size(), the value both callers test for.
  const auto find = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const auto unknown = [&](std::string_view name, const Path& path,
                           const toml::source_region& where) {
    return fail(ErrorKind::UnknownForm, path, where,
                fmt::format("unknown form `{}`, expected {}", name, one_of(names)));
  };

  if (const auto* text = node.as_string()) {
    const std::string& name = text->get();
    const auto index = static_cast<std::size_t>(find(name));
    if (index == forms.size()) return unknown(name, at, node.source());
    // A bare string has no room for data, so a form that needs some is refused here, and callers
    // can rely on non-null data for it.
    if (forms[index].has_data) {
      return fail(ErrorKind::WrongType, at, node.source(),
                  fmt::format("invalid type: form `{0}` given without its value, expected a table "
                              "with the one entry `{0}`",
                              name));
    }
    return ChosenForm{index, nullptr, at};
  }
  if (const toml::table* table = node.as_table()) {
    if (table->size() != 1) {
      return fail(ErrorKind::OneEntry, at, node.source(),
                  table->empty() ? "expected a table with exactly one entry, found none"
                                 : "expected a table with exactly one entry, found more than one");
    }
    const auto entry = *table->begin();  // a pair of references into the table
    // These refer to the table's own key and node, so the pointer to value returned below outlives
    // this function.
    const toml::key& key = entry.first;
    const toml::node& value = entry.second;
    Path path = child(at, std::string(key.str()));
    const auto index = static_cast<std::size_t>(find(key.str()));
    if (index == forms.size()) return unknown(key.str(), path, key.source());
    // A form without data may still be written as a table entry, but only with an empty table or
    // array: `{ none = {} }` passes, `{ none = 0 }` does not.
    if (!forms[index].has_data) {
      const bool empty = (value.is_table() && value.as_table()->empty()) ||
                         (value.is_array() && value.as_array()->empty());
      if (!empty) return wrong_type(path, value, "an empty table or array");
    }
    return ChosenForm{index, &value, std::move(path)};
  }
  return fail(ErrorKind::StringOrTableWanted, at, node.source(),
              fmt::format("invalid type: {}, expected a string or a table", describe(node)));
}

// Keys are joined by dots and an index is attached without one: "apis", 0, "a b" becomes
// `apis[0]."a b"`.
std::string format_path(const std::vector<PathItem>& path) {
  std::string text;
  for (const PathItem& item : path) {
    if (const auto* index = std::get_if<std::size_t>(&item)) {
      text += fmt::format("[{}]", *index);
      continue;
    }
    const std::string& key = std::get<std::string>(item);
    // Needs the separate empty test because all_of is true for an empty string, which TOML can
    // only write quoted.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_';
    });
    if (!text.empty()) text += '.';
    if (bare) {
      text += key;
    } else {
      std::ostringstream quoted;
      // Streaming a toml::value writes the key as a TOML string, with its quotes and escapes.
      quoted << toml::value<std::string>(key);
      text += quoted.str();
    }
  }
  return text;
}

std::string format_error(const Error& error) {
  std::string where;
  if (error.line != 0) where = fmt::format("line {}, column {}", error.line, error.column);
  if (!error.path.empty()) {
    where += fmt::format("{}key `{}`", where.empty() ? "" : ", ", format_path(error.path));
  }
  const std::string_view what = error.kind == ErrorKind::Syntax ? "TOML syntax error" : "error";
  std::string text =
      where.empty() ? fmt::format("  {}:\n", what) : fmt::format("  {} at {}:\n", what, where);
  text += fmt::format("    {}\n", error.message);
  return text;
}

}  // namespace tarnwick::config::file
