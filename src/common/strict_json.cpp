/*
 * Parses JSON with limits the library does not set by itself, and reads typed fields out of the
 * result with uniform error texts. Both parse overloads go through parse_impl, whose callback
 * watches depth and, when asked, feeds a PathTracker that spots repeated keys. Fields then hides
 * whether a record came as an object or an array, and its typed getters build on get and required.
 */
#include "common/strict_json.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace kiv::json {

namespace {

// Thrown from the parser callback to abandon parsing at once. It is not a Json::exception, so it
// gets its own handler and message.
struct TooDeep {};

// Where the parser is: one frame per open array or object, with the key or index of the child being read.
class PathTracker {
 public:
  void open(bool object) { frames_.push_back({object, {}, 0, {}}); }
  void close() {
    frames_.pop_back();
    // The parser sends no value event for a finished container, so closing one is what counts it
    // as a child of its parent.
    child_done();
  }
  void child_done() {
    // Just arrays count children; in an object the next key replaces the old one.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  // Returns true when the key was already given in the innermost object.
  bool key(const std::string& k) {
    auto& f = frames_.back();
    f.key = k;
    // insert reports false in `second` when the key was already in the set.
    return !f.keys.insert(k).second;
  }
  // The JSON pointer of the innermost open container.
  std::string pointer() const {
    std::string out;
    // The last frame is the container itself, so its own key or index is left out. In
    // {"a":[{"b":1,"b":2}]} the repeated "b" gives "/a/0", and a repeat at the top level gives "".
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      out += '/';
      const auto& f = frames_[i];
      if (!f.object) {
        out += std::to_string(f.index);
        continue;
      }
      for (char c : f.key) {
        if (c == '~')
          out += "~0";
        else if (c == '/')
          out += "~1";
        else
          out += c;
      }
    }
    return out;
  }

 private:
  // `key` and `keys` serve objects, `index` serves arrays. `keys` holds every key seen so far in
  // that object.
  struct Frame {
    bool object;
    std::string key;
    std::size_t index;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames_;
};

Result<Json> parse_impl(std::string_view text, Duplicates dup, std::vector<std::string>* duplicated_in) {
  // The reader stops at a NUL byte as if the text ended there, so "0\0..." would read as 0; JSON never holds a raw
  // NUL (inside a string it would have to be escaped), so such text is refused outright.
  if (text.find('\0') != std::string_view::npos) return Error("invalid JSON: NUL byte in the text");
  PathTracker path;
  std::string duplicate;
  bool has_duplicate = false;
  // Without a need to know about duplicates the tracker stays idle, which spares a set of keys per
  // object.
  const bool track = dup == Duplicates::reject || duplicated_in != nullptr;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers around this one.
        if (depth >= static_cast<int>(kMaxDepth)) throw TooDeep{};
        if (track) path.open(ev == Json::parse_event_t::object_start);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (track) path.close();
        break;
      case Json::parse_event_t::value:
        if (track) path.child_done();
        break;
      case Json::parse_event_t::key: {
        if (!track) break;
        auto k = parsed.get<std::string>();
        if (path.key(k)) {
          if (duplicated_in != nullptr) {
            auto where = path.pointer();
            // A third copy of a key, or a second repeated key in the same object, must not list
            // that object again.
            if (std::find(duplicated_in->begin(), duplicated_in->end(), where) == duplicated_in->end())
              duplicated_in->push_back(std::move(where));
          }
          if (!has_duplicate) {
            has_duplicate = true;
            duplicate = k;
          }
        }
        break;
      }
    }
    // Returning true keeps the element; false would make the parser drop it from the result.
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    // Checked after the whole text has parsed, so a syntax error or excessive depth is reported
    // ahead of a duplicate. The key named is the first one found to repeat.
    if (has_duplicate && dup == Duplicates::reject) return Error(fmt::format("duplicate field `{}`", duplicate));
    return j;
  } catch (const TooDeep&) {
    return Error(fmt::format("invalid JSON: nested more than {} levels deep", kMaxDepth));
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<Json> parse(std::string_view text, std::vector<std::string>& duplicated_in) {
  duplicated_in.clear();
  auto r = parse_impl(text, Duplicates::keep_last, &duplicated_in);
  // A parse that fails midway may already have recorded some objects; they are dropped so that the
  // list describes successful results only.
  if (!r) duplicated_in.clear();
  return r;
}

Result<Json> parse(std::string_view text, Duplicates dup) { return parse_impl(text, dup, nullptr); }

// The parser stores non-negative integers as unsigned and negative ones as signed, so both cases
// are needed to print the full range of each.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      // dump keeps the fraction, so 1.0 reads as `1.0` and cannot be mistaken for an integer.
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", dump(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Result<std::string> to_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Keeps a pointer to `v`, which must outlive the Fields. The count is enforced for arrays alone:
// an object may lack fields, which the getters report, or carry extra ones, which go unnoticed.
Result<Fields> Fields::of(const Json& v, std::size_t count, bool allow_array) {
  if (v.is_object()) return Fields(&v);
  if (allow_array && v.is_array()) {
    if (v.size() != count) return Error(fmt::format("invalid length {}, expected {} elements", v.size(), count));
    return Fields(&v);
  }
  return invalid_type(v, allow_array ? "a map or a sequence" : "a map");
}

// An array uses the index and ignores the key; an object does the reverse. Callers must therefore
// pass both, matching the record's declared order. The pointer leads into the parsed value.
const Json* Fields::get(std::size_t index, std::string_view key) const {
  if (v_->is_array()) return index < v_->size() ? &(*v_)[index] : nullptr;
  auto it = v_->find(key);
  return it == v_->end() ? nullptr : &*it;
}

// Presence is all that is checked: an explicit null passes here and is refused later by to_string
// or to_bool as an invalid type.
Result<const Json*> Fields::required(std::size_t index, std::string_view key) const {
  const Json* f = get(index, key);
  if (f == nullptr) return missing_field(key);
  return f;
}

Result<std::string> Fields::string(std::size_t index, std::string_view key) const {
  auto f = required(index, key);
  if (!f) return f.error();
  return to_string(**f);
}

// Absent and null are treated alike, but a present value of another type is still an error, not
// nullopt.
Result<std::optional<std::string>> Fields::opt_string(std::size_t index, std::string_view key) const {
  const Json* f = get(index, key);
  if (f == nullptr || f->is_null()) return std::optional<std::string>{};
  auto s = to_string(*f);
  if (!s) return s.error();
  return std::optional<std::string>{std::move(s).value()};
}

Result<bool> Fields::boolean(std::size_t index, std::string_view key) const {
  auto f = required(index, key);
  if (!f) return f.error();
  return to_bool(**f);
}

}  // namespace kiv::json
