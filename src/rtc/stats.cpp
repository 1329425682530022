#include "rtc/stats_reader.hpp"

#include <fmt/format.h>

#include "common/panic.hpp"
#include "rtc/gst_handles.hpp"

namespace kiv::rtc {

json::Json gvalue_to_json(const GValue* v) {
  GType t = G_VALUE_TYPE(v);
  // Switching on the fundamental type brings every registered enum type to the one G_TYPE_ENUM
  // case; the exact type `t` is still needed there to find its class.
  switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_BOOLEAN:
      return json::Json(static_cast<bool>(g_value_get_boolean(v)));
    case G_TYPE_INT:
      return json::Json(g_value_get_int(v));
    case G_TYPE_UINT:
      return json::Json(g_value_get_uint(v));
    case G_TYPE_INT64:
      return json::Json(static_cast<std::int64_t>(g_value_get_int64(v)));
    case G_TYPE_UINT64:
      return json::Json(static_cast<std::uint64_t>(g_value_get_uint64(v)));
    case G_TYPE_DOUBLE:
      return json::Json(g_value_get_double(v));
    case G_TYPE_FLOAT:
      return json::Json(g_value_get_float(v));
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return s ? json::Json(std::string(s)) : json::Json(nullptr);
    }
    case G_TYPE_ENUM: {
      // The nick belongs to the enum class, so the class reference is held until the nick has been
      // copied. A number the enum does not define is returned as a number.
      gst::TypeClassPtr<GEnumClass> k(static_cast<GEnumClass*>(g_type_class_ref(t)));
      GEnumValue* ev = g_enum_get_value(k.get(), g_value_get_enum(v));
      return ev ? json::Json(std::string(ev->value_nick)) : json::Json(g_value_get_enum(v));
    }
    default: {
      gst::CharPtr s(gst_value_serialize(v));
      return s ? json::Json(std::string(s.get())) : json::Json(nullptr);
    }
  }
}

StatsReport read_stats_report(const GstStructure* reply) {
  StatsReport report;
  if (!reply) return report;
  gst_structure_foreach(
      reply,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        return panic::c_callback<gboolean>(FALSE, [&]() -> gboolean {
          auto* r = static_cast<StatsReport*>(data);
          if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
          const GstStructure* s = gst_value_get_structure(value);
          StatsEntry e;
          e.id = g_quark_to_string(field);
          e.fields = json::Json::object();
          gst_structure_foreach(
              s,
              [](GQuark f, const GValue* v, gpointer d) -> gboolean {
                return panic::c_callback<gboolean>(FALSE, [&]() -> gboolean {
                  (*static_cast<json::Json*>(d))[g_quark_to_string(f)] = gvalue_to_json(v);
                  return TRUE;
                });
              },
              &e.fields);
          if (e.fields.contains("type") && e.fields["type"].is_string()) e.type = e.fields["type"].get<std::string>();
          r->push_back(std::move(e));
          return TRUE;
        });
      },
      &report);
  return report;
}

std::string CandidateInfo::to_string() const {
  std::string related;
  // A related address without a port is printed with port 0, while a related port without an
  // address is not printed at all.
  if (related_address) related = fmt::format(" related {}:{}", *related_address, related_port.value_or(0));
  return fmt::format("{} {} {}:{}{}", protocol, type, address, port, related);
}

std::string CandidatePair::to_string() const {
  return fmt::format("(local) {} <-> (remote) {}", local.to_string(), remote.to_string());
}

}  // namespace kiv::rtc
