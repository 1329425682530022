#pragma once
// A command's arguments as one struct, read by one reader. Each struct lists its fields in reading order:
//
//   struct ViewerSendArgs {
//     std::string viewer_id, label, data;
//     static constexpr auto fields() {
//       return std::tuple{arg("viewerId", &ViewerSendArgs::viewer_id), arg("label", &ViewerSendArgs::label),
//                         arg("data", &ViewerSendArgs::data)};
//     }
//   };
//
// read_args reads them in that order and stops at the first refusal, with the shell's texts: a bytes payload, a
// missing key, a value of the wrong type. A key given twice was already refused when the call's JSON was read.
// A field's type picks its reader (text, flag, u32, any value, optional text, channel); any other type names its
// own, and a type without one fails the build.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "shell/invocation.hpp"

namespace kiv::agent {

template <class S, class T>
struct ArgField {
  std::string_view key;
  T S::*member;
  Result<T> (*read)(const json::Json&) = nullptr;
};

namespace detail {

template <class T>
inline constexpr bool kHasOwnReader =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, json::Json> || std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, shell::Channel>;

template <class T>
Result<T> read_arg(const shell::Invocation& inv, std::string_view key, Result<T> (*read)(const json::Json&)) {
  if (read) return inv.arg_with<T>(key, read);
  if constexpr (std::is_same_v<T, std::string>) return inv.string_arg(key);
  if constexpr (std::is_same_v<T, bool>) return inv.bool_arg(key);
  if constexpr (std::is_same_v<T, std::uint32_t>) return inv.u32_arg(key);
  if constexpr (std::is_same_v<T, json::Json>) return inv.value_arg(key);
  if constexpr (std::is_same_v<T, std::optional<std::string>>) return inv.opt_string_arg(key);
  if constexpr (std::is_same_v<T, shell::Channel>) return inv.channel_arg(key);
  // Unreachable: arg() refuses a field of another type without a converter.
  return Error(std::string(key));
}

}  // namespace detail

template <class S, class T>
constexpr ArgField<S, T> arg(std::string_view key, T S::*member) {
  static_assert(detail::kHasOwnReader<T>, "a field of this type needs its own converter: arg(key, member, read)");
  return {key, member, nullptr};
}
// A field read by its own converter; its refusal is reported as an invalid argument of `key`.
template <class S, class T>
constexpr ArgField<S, T> arg(std::string_view key, T S::*member, Result<T> (*read)(const json::Json&)) {
  return {key, member, read};
}

template <class S>
Result<S> read_args(const shell::Invocation& inv) {
  S out{};
  std::optional<Error> refused;
  auto one = [&](const auto& field) {
    if (refused) return;
    using T = std::remove_cvref_t<decltype(out.*(field.member))>;
    auto v = detail::read_arg<T>(inv, field.key, field.read);
    if (!v) {
      refused = v.error();
      return;
    }
    out.*(field.member) = std::move(*v);
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, S::fields());
  if (refused) return *refused;
  return out;
}

}  // namespace kiv::agent
