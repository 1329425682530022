/*
 * Converts monitor records to JSON and back, and supplies a stand-alone fallback record and
 * field-wise copies. Both output forms go through one template, so they carry the same keys and
 * differ only in the JSON type that holds them. The reader uses those same key names, so a renamed
 * key must change on both sides. Nothing here keeps state between calls.
 */
#include "capture/monitor_info.hpp"

#include <cmath>

namespace kiv::capture {

namespace {
// NaN and both infinities become null, which monitor_from_json reads back as NaN, so an infinity
// does not survive the round trip. Widening to double exposes float rounding: 1.1f is written as
// about 1.10000002.
template <class J>
J dpi_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// The order of these assignments is the key order of the OJson form; the sorted form does not
// depend on it.
template <class J>
void fill(J& j, const MonitorInfo& m) {
  j["index"] = m.index;
  j["id"] = m.id;
  j["name"] = m.name;
  j["width"] = m.width;
  j["height"] = m.height;
  j["x"] = m.x;
  j["y"] = m.y;
  j["dpiScale"] = dpi_value<J>(m.dpi_scale);
  j["isPrimary"] = m.is_primary;
}
}  // namespace

json::OJson to_json(const MonitorInfo& m) {
  json::OJson j = json::OJson::object();
  fill(j, m);
  return j;
}

json::Json to_sorted_json(const MonitorInfo& m) {
  json::Json j = json::Json::object();
  fill(j, m);
  return j;
}

json::OJson to_json(const std::vector<MonitorInfo>& list) {
  json::OJson a = json::OJson::array();
  for (const auto& m : list) a.push_back(to_json(m));
  return a;
}

json::Json to_sorted_json(const std::vector<MonitorInfo>& list) {
  json::Json a = json::Json::array();
  for (const auto& m : list) a.push_back(to_sorted_json(m));
  return a;
}

// Stops at the first field that fails and returns its error, so the order of the checks decides
// which error a caller sees when several fields are bad.
Result<MonitorInfo> monitor_from_json(const json::Json& v) {
  auto f = json::Fields::of(v, 9, /*allow_array=*/false);
  if (!f) return f.error();
  MonitorInfo m;
  auto need = [&](const char* key) { return f->required(0, key); };
  auto index = need("index");
  if (!index) return index.error();
  auto iv = json::to_uint<std::uint64_t>(**index);
  if (!iv) return iv.error();
  m.index = *iv;
  auto id = f->string(0, "id");
  if (!id) return id.error();
  m.id = *id;
  auto name = f->string(0, "name");
  if (!name) return name.error();
  m.name = *name;
  // The pairs point into m, so each value is stored only after its 32-bit conversion succeeded.
  for (auto [key, out] : {std::pair{"width", &m.width}, std::pair{"height", &m.height}}) {
    auto r = need(key);
    if (!r) return r.error();
    auto u = json::to_uint<std::uint32_t>(**r);
    if (!u) return u.error();
    *out = *u;
  }
  for (auto [key, out] : {std::pair{"x", &m.x}, std::pair{"y", &m.y}}) {
    auto r = need(key);
    if (!r) return r.error();
    auto s = json::to_int<std::int32_t>(**r);
    if (!s) return s.error();
    *out = *s;
  }
  auto dpi = need("dpiScale");
  if (!dpi) return dpi.error();
  // A null scale is accepted and becomes NaN, but a missing key is still an error. A record
  // holding NaN compares unequal even to its own copy.
  if ((*dpi)->is_number())
    m.dpi_scale = (*dpi)->get<float>();
  else if ((*dpi)->is_null())
    m.dpi_scale = NAN;
  else
    return json::invalid_type(**dpi, "f32");
  auto primary = f->boolean(0, "isPrimary");
  if (!primary) return primary.error();
  m.is_primary = *primary;
  return m;
}

MonitorInfo default_display() {
  MonitorInfo m;
  m.index = 0;
  m.id = "LIN-DISPLAY-0";
  m.name = "Display";
  m.width = 1280;
  m.height = 720;
  m.x = 0;
  m.y = 0;
  m.dpi_scale = 1.0f;
  m.is_primary = true;
  return m;
}

// A field added to MonitorInfo must be added here too, or the copies silently keep its default.
std::vector<MonitorInfo> clone_monitors(const std::vector<MonitorInfo>& list) {
  std::vector<MonitorInfo> out;
  out.reserve(list.size());
  for (const auto& m : list) {
    MonitorInfo c;
    c.index = m.index;
    c.id = m.id;
    c.name = m.name;
    c.width = m.width;
    c.height = m.height;
    c.x = m.x;
    c.y = m.y;
    c.dpi_scale = m.dpi_scale;
    c.is_primary = m.is_primary;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kiv::capture
