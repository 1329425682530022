#pragma once
// Strict JSON reading for the system's records: unknown keys ignored, duplicate keys refused where a record
// says so, integers only from integer tokens in range, and positional (array) forms where a record allows them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kiv::json {

using Json = nlohmann::json;           // objects assembled key by key: keys in ascending byte order
using OJson = nlohmann::ordered_json;  // declared records: keys in declaration order

enum class Duplicates { reject, keep_last };

// How many arrays and objects may enclose one another. The deepest record the system reads nests about five
// levels; every copy, comparison and dump of a value walks it recursively, so a bound keeps those walks to a few
// kilobytes of stack on any thread, whatever a peer sends.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON document; white space may surround it, nothing else may follow (a NUL byte is refused
// anywhere). Arrays and objects nested deeper than kMaxDepth are refused while parsing, before any value exists.
Result<Json> parse(std::string_view text, Duplicates dup = Duplicates::reject);
// The same with Duplicates::keep_last, also naming (as JSON pointers, "" for the top level) each object in which a
// key came twice, so that a reader whose record refuses duplicates can still tell.
Result<Json> parse(std::string_view text, std::vector<std::string>& duplicated_in);

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// How a value is named in a type error ("invalid type: string \"x\", expected a boolean").
std::string describe(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);
Error missing_field(std::string_view key);

// The fields of a record given as an object (by key) or as an array of exactly `count` values (by position).
class Fields {
 public:
  static Result<Fields> of(const Json& v, std::size_t count, bool allow_array = true);
  // The value of field `index` named `key`, or nullptr when the object lacks it.
  const Json* get(std::size_t index, std::string_view key) const;

  Result<std::string> string(std::size_t index, std::string_view key) const;
  // Absent or null: nullopt.
  Result<std::optional<std::string>> opt_string(std::size_t index, std::string_view key) const;
  Result<bool> boolean(std::size_t index, std::string_view key) const;
  Result<const Json*> required(std::size_t index, std::string_view key) const;

 private:
  explicit Fields(const Json* v) : v_(v) {}
  const Json* v_;
};

// An unsigned integer of type T from an integer token in range.
template <class T>
Result<T> to_uint(const Json& v, std::string_view expected = "an unsigned integer") {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<T>::max()) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
  }
  if (v.is_number_integer() || v.is_number_unsigned())
    return Error(fmt::format("invalid value: {}, expected {}", describe(v), expected));
  return invalid_type(v, expected);
}

// A signed integer of type T from an integer token in range.
template <class T>
Result<T> to_int(const Json& v, std::string_view expected = "an integer") {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
  }
  if (v.is_number_integer() || v.is_number_unsigned())
    return Error(fmt::format("invalid value: {}, expected {}", describe(v), expected));
  return invalid_type(v, expected);
}

Result<std::string> to_string(const Json& v);
Result<bool> to_bool(const Json& v);

}  // namespace kiv::json
