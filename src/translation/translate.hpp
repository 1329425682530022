#pragma once
// Translation of a short text through the translation service: argument checks, the form-encoded GET of
// "/get", and the strict reading of the service's answer.
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace kiv::translation {

inline constexpr std::size_t kMaxTextChars = 500;
inline constexpr std::size_t kMaxCodeBytes = 8;
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// application/x-www-form-urlencoded as the WHATWG URL Standard writes it: letters, digits and *-._ stay, a
// space becomes "+", every other byte is %XX with capital hex digits.
std::string form_encode(std::string_view utf8);

// The three argument checks; false for any failure ("invalid request").
bool valid_language_code(std::string_view code);
bool valid_text(std::string_view utf8);

// "/get?q=...&langpair=from%7Cto" appended to the origin.
std::string request_url(std::string_view origin, std::string_view text, std::string_view from, std::string_view to);

// The reading of an answer body: the translation, or the reply's error text ("translation failed ({})" for a
// body that is no answer, "translation service: {}" for a refusal).
Result<std::string> read_answer(std::string_view body);

// The command's work with the given origin and time limit for the whole exchange.
runtime::Task<Result<std::string>> translate_text(std::string origin, std::string text, std::string from,
                                                  std::string to,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// The built-in origin of the translation service.
std::string default_origin();

}  // namespace kiv::translation
