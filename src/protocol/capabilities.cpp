#include "protocol/capabilities.h"

#include <cstring>

#include "protocol/wire.h"

namespace vela::protocol {
namespace {

using core::De;
using core::Doc;

// Unsigned members that are machine words on the wire; the rest are "u64".
std::string_view unsigned_width(std::string_view field) {
  return field == "cpu_cores" || field == "active_plans" || field == "queue_depth" ? "usize" : "u64";
}

// The shared forms, the time stamp, and the unsigned members' widths.
struct Forms : wire::Forms {
  using wire::Forms::debug;
  using wire::Forms::doc;
  using wire::Forms::json;
  using wire::Forms::read;

  static void json(std::string& out, const core::UtcTime& v) {
    out.push_back('"');
    core::write_rfc3339(out, v);
    out.push_back('"');
  }
  static Doc doc(const core::UtcTime& v) { return Doc::str(core::to_rfc3339(v)); }
  static void debug(std::string& out, const core::UtcTime& v) { core::write_rfc3339(out, v); }
  static void read(const De& de, uint32_t i, core::UtcTime& v, std::string_view) { v = core::read_datetime(de, i); }
  static void read(const De& de, uint32_t i, uint64_t& v, std::string_view field) {
    v = de.read_u64(i, unsigned_width(field));
  }
};

// Standalone texts are read as a message reads its members: no positions
// after the scan, null described as null.
template <class R>
core::Result<R, std::string> read_text(std::string_view text) {
  return core::read_json<R>(text, [](const De& de, uint32_t i) { return R::read(de.document(), i); });
}

}  // namespace

// The four forms of each record, all driven by its field table.
#define VELA_RECORD_FORMS(R)                                                                             \
  void R::write_json(std::string& out) const { wire::write_record_json<Forms>(out, *this, fields()); }  \
  Doc R::to_doc() const { return Doc::object(wire::doc_members<Forms>(*this, fields())); }               \
  std::string R::debug() const {                                                                         \
    std::string s;                                                                                       \
    wire::write_debug<Forms>(s, kName, *this, fields());                                                 \
    return s;                                                                                            \
  }                                                                                                      \
  R R::read(const De& de, uint32_t i) { return wire::read_record<Forms, R>(de, i, "struct " #R, fields()); } \
  core::Result<R, std::string> R::from_json(std::string_view text) { return read_text<R>(text); }

VELA_RECORD_FORMS(GpuInfo)
VELA_RECORD_FORMS(Capabilities)
VELA_RECORD_FORMS(LoadMetrics)

#undef VELA_RECORD_FORMS

bool LoadMetrics::operator==(const LoadMetrics& o) const {
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  if (!same(cpu_usage, o.cpu_usage) || !same(memory_usage, o.memory_usage)) return false;
  if (gpu_usage.size() != o.gpu_usage.size()) return false;
  for (size_t k = 0; k < gpu_usage.size(); ++k)
    if (!same(gpu_usage[k], o.gpu_usage[k])) return false;
  return active_plans == o.active_plans && queue_depth == o.queue_depth && timestamp == o.timestamp;
}

}  // namespace vela::protocol
