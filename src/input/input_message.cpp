/*
 * Reads one input message from JSON text into the variant type. The text is parsed, the type tag
 * is taken from the object or from the first array element, and the tag then selects which fields
 * are read. Fields go through a reader that keeps the first error and turns later reads into
 * no-ops. The variant is therefore filled without a check after each field, and the error is
 * looked at once before the result is returned.
 */
#include "input/input_message.hpp"

#include <array>

#include "common/strict_json.hpp"

namespace kiv::input {

namespace {

using json::Fields;
using json::Json;

// The tags accepted by read_input_message. A new one also needs a count in field_count, a branch
// in read_variant and a place in the error text.
constexpr std::array<std::string_view, 5> kVariants = {"mouse_move", "mouse_button", "mouse_wheel", "key_event",
                                                       "release_all_keys"};

// Field access that is positional for the array form (the type text takes position 0).
class Reader {
 public:
  // Keeps a reference, so the Fields object must outlive the reader; in read_variant both are
  // locals and the reader is destroyed first.
  Reader(const Fields& f) : f_(f) {}
  Error* failed() { return err_ ? &*err_ : nullptr; }

  // Returns null once an error is stored, so the first failing field is the one reported. The
  // index counts fields without the tag, hence the plus one: in ["mouse_move",0,0.5,0.25,7] the
  // field 3, seq, is at position 4.
  const Json* field(std::size_t i, std::string_view key) {
    if (err_) return nullptr;
    auto r = f_.required(i + 1, key);
    if (!r) {
      err_ = r.error();
      return nullptr;
    }
    return *r;
  }
  template <class T>
  T uint(std::size_t i, std::string_view key, std::string_view expected) {
    const Json* v = field(i, key);
    if (!v) return 0;
    return take(json::to_uint<T>(*v, expected), T{});
  }
  std::int32_t int32(std::size_t i, std::string_view key) {
    const Json* v = field(i, key);
    if (!v) return 0;
    return take(json::to_int<std::int32_t>(*v, "i32"), 0);
  }
  double number(std::size_t i, std::string_view key) {
    const Json* v = field(i, key);
    if (!v) return 0;
    // Integer tokens pass too, so an x of 1 is read as 1.0.
    if (!v->is_number()) {
      err_ = json::invalid_type(*v, "f64");
      return 0;
    }
    return v->get<double>();
  }
  std::string string(std::size_t i, std::string_view key) {
    const Json* v = field(i, key);
    if (!v) return {};
    return take(json::to_string(*v), std::string());
  }
  bool boolean(std::size_t i, std::string_view key) {
    const Json* v = field(i, key);
    if (!v) return false;
    return take(json::to_bool(*v), false);
  }

 private:
  template <class T>
  T take(Result<T> r, T fallback) {
    // Passes a good value through, or stores the error and returns a fallback that read_variant
    // never hands out.
    if (r) return std::move(r).value();
    if (!err_) err_ = r.error();
    return fallback;
  }
  const Fields& f_;
  std::optional<Error> err_;
};

// Fields without the tag; must match the highest index used in read_variant plus one, for example
// 8 + 1 = 9 for key_event.
std::size_t field_count(std::string_view type) {
  if (type == "mouse_move") return 4;
  if (type == "mouse_button") return 6;
  if (type == "mouse_wheel") return 6;
  if (type == "key_event") return 9;
  return 0;
}

Result<InputMessage> read_variant(std::string_view type, const Json& v) {
  auto fields = Fields::of(v, 1 + field_count(type));
  if (!fields) return fields.error();
  Reader r(*fields);
  InputMessage out;
  if (type == "mouse_move") {
    MouseMove m;
    m.monitor_index = r.uint<std::uint64_t>(0, "monitorIndex", "usize");
    m.x = r.number(1, "x");
    m.y = r.number(2, "y");
    m.seq = r.uint<std::uint64_t>(3, "seq", "u64");
    out = m;
  } else if (type == "mouse_button") {
    MouseButton m;
    m.monitor_index = r.uint<std::uint64_t>(0, "monitorIndex", "usize");
    m.button = r.string(1, "button");
    m.action = r.string(2, "action");
    m.x = r.number(3, "x");
    m.y = r.number(4, "y");
    m.seq = r.uint<std::uint64_t>(5, "seq", "u64");
    out = std::move(m);
  } else if (type == "mouse_wheel") {
    MouseWheel m;
    m.monitor_index = r.uint<std::uint64_t>(0, "monitorIndex", "usize");
    m.delta_x = r.int32(1, "deltaX");
    m.delta_y = r.int32(2, "deltaY");
    m.x = r.number(3, "x");
    m.y = r.number(4, "y");
    m.seq = r.uint<std::uint64_t>(5, "seq", "u64");
    out = m;
  } else if (type == "key_event") {
    KeyEvent k;
    k.action = r.string(0, "action");
    k.vk_code = r.uint<std::uint16_t>(1, "vkCode", "u16");
    k.code = r.string(2, "code");
    k.extended = r.boolean(3, "extended");
    k.shift = r.boolean(4, "shift");
    k.ctrl = r.boolean(5, "ctrl");
    k.alt = r.boolean(6, "alt");
    k.meta = r.boolean(7, "meta");
    k.seq = r.uint<std::uint64_t>(8, "seq", "u64");
    out = std::move(k);
  } else {
    // Reached for release_all_keys alone, since the caller has already matched the tag against
    // kVariants.
    out = ReleaseAllKeys{};
  }
  // Must come before the return of the message, which may hold fallback values after a failed
  // read.
  if (Error* e = r.failed()) return *e;
  return out;
}

}  // namespace

Result<InputMessage> read_input_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Json& v = *parsed;
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return json::missing_field("type");
    tag = &*it;
  } else if (v.is_array()) {
    // Checked first because v[0] on an empty array has no element to refer to.
    if (v.empty()) return Error("invalid length 0, expected the variant tag");
    tag = &v[0];
  } else {
    return json::invalid_type(v, "internally tagged enum InputMessage");
  }
  if (!tag->is_string()) return json::invalid_type(*tag, "variant identifier");
  auto type = tag->get<std::string>();
  for (auto name : kVariants)
    if (name == type) return read_variant(type, v);
  return Error(
      fmt::format("unknown variant `{}`, expected one of `mouse_move`, `mouse_button`, `mouse_wheel`, "
                  "`key_event`, `release_all_keys`",
                  type));
}

}  // namespace kiv::input
