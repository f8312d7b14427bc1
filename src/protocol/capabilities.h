// What a worker offers (processors, memory, GPUs, Python environments, tags)
// and how busy it is: the records that a worker's registration and heartbeat
// messages carry. Each has a compact JSON text, a generic document (members
// sorted by name), a reader for the object and the positional array form,
// and a one-line debug text.
//
// The templates at the end drive those forms from a record's field table;
// the control messages use them for their variants as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/field_table.h"

namespace vela::protocol {

struct GpuInfo {
  static constexpr std::string_view kName = "GpuInfo";
  std::string name;
  uint64_t memory_bytes = 0;

  static constexpr auto fields() {
    return std::make_tuple(core::field("name", &GpuInfo::name), core::field("memory_bytes", &GpuInfo::memory_bytes));
  }

  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  core::Doc to_doc() const;
  // GpuInfo { name: "A100", memory_bytes: 42 }
  std::string debug() const;
  // An object or a positional array; throws DeError.
  static GpuInfo read(const core::De& de, uint32_t i);
  static core::Result<GpuInfo, std::string> from_json(std::string_view text);

  bool operator==(const GpuInfo&) const = default;
};

struct Capabilities {
  static constexpr std::string_view kName = "Capabilities";
  uint64_t cpu_cores = 0;  // a machine word on the wire ("usize")
  uint64_t ram_bytes = 0;
  std::vector<GpuInfo> gpus;
  std::vector<std::string> python_envs;
  std::vector<std::string> tags;

  static constexpr auto fields() {
    return std::make_tuple(core::field("cpu_cores", &Capabilities::cpu_cores),
                           core::field("ram_bytes", &Capabilities::ram_bytes),
                           core::field("gpus", &Capabilities::gpus),
                           core::field("python_envs", &Capabilities::python_envs),
                           core::field("tags", &Capabilities::tags));
  }

  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  core::Doc to_doc() const;
  std::string debug() const;
  static Capabilities read(const core::De& de, uint32_t i);
  static core::Result<Capabilities, std::string> from_json(std::string_view text);

  bool operator==(const Capabilities&) const = default;
};

struct LoadMetrics {
  static constexpr std::string_view kName = "LoadMetrics";
  float cpu_usage = 0.0f;
  float memory_usage = 0.0f;
  std::vector<float> gpu_usage;
  uint64_t active_plans = 0;  // "usize"
  uint64_t queue_depth = 0;   // "usize"
  core::UtcTime timestamp;

  static constexpr auto fields() {
    return std::make_tuple(core::field("cpu_usage", &LoadMetrics::cpu_usage),
                           core::field("memory_usage", &LoadMetrics::memory_usage),
                           core::field("gpu_usage", &LoadMetrics::gpu_usage),
                           core::field("active_plans", &LoadMetrics::active_plans),
                           core::field("queue_depth", &LoadMetrics::queue_depth),
                           core::field("timestamp", &LoadMetrics::timestamp));
  }

  // Non-finite usages are written as null (and then do not read back).
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }
  core::Doc to_doc() const;
  std::string debug() const;
  static LoadMetrics read(const core::De& de, uint32_t i);
  static core::Result<LoadMetrics, std::string> from_json(std::string_view text);

  // Bitwise on the floats, so that a NaN usage still equals itself.
  bool operator==(const LoadMetrics& o) const;
};

// ---------------------------------------------------------------- record forms
//
// `Forms` is a struct of static overload sets, one per operation, chosen by a
// member's C++ type: json(out, v), doc(v), debug(out, v) and
// read(de, node, v, field_name). The field name lets a reader pick the
// expectation of an unsigned member ("usize" or "u64").
namespace record {

// "name":value for every field, separated by commas; `after_first` when a
// member (a union's tag) was written before them.
template <class Forms, class R>
void write_members(std::string& out, const R& r, bool after_first) {
  core::for_each_field(R::fields(), [&](const auto& d) {
    if (after_first) out.push_back(',');
    after_first = true;
    core::json::write_key(out, d.name);
    Forms::json(out, r.*(d.member));
  });
}

template <class Forms, class R>
void write_json(std::string& out, const R& r) {
  out.push_back('{');
  write_members<Forms>(out, r, false);
  out.push_back('}');
}

template <class Forms, class R>
core::Doc::Object doc_members(const R& r) {
  core::Doc::Object m;
  m.reserve(std::tuple_size_v<decltype(R::fields())> + 1);
  core::for_each_field(R::fields(), [&](const auto& d) { m.emplace_back(std::string(d.name), Forms::doc(r.*(d.member))); });
  return m;
}

// Name { a: 1, b: "x" }; a record without fields is "Name".
template <class Forms, class R>
void debug(std::string& out, const R& r) {
  out += R::kName;
  if constexpr (std::tuple_size_v<decltype(R::fields())> > 0) {
    out += " { ";
    bool first = true;
    core::for_each_field(R::fields(), [&](const auto& d) {
      if (!first) out += ", ";
      first = false;
      out += d.name;
      out += ": ";
      Forms::debug(out, r.*(d.member));
    });
    out += " }";
  }
}

// Reads the fields from a map or a positional array, each value the moment
// it is met. `skip_key` / `seq_skip` pass over a union's tag.
template <class Forms, class R>
R read(const core::De& de, uint32_t i, std::string_view expecting, std::string_view skip_key = {},
       uint32_t seq_skip = 0) {
  R r;
  static constexpr auto table = R::fields();
  static constexpr auto specs = core::field_specs(table);
  core::visit_fields(
      de, i, expecting, specs,
      [&](size_t k, uint32_t node) {
        [&]<size_t... I>(std::index_sequence<I...>) {
          ((k == I ? Forms::read(de, node, r.*(std::get<I>(table).member), std::get<I>(table).name) : void()), ...);
        }(std::make_index_sequence<std::tuple_size_v<decltype(table)>>());
      },
      skip_key, seq_skip);
  return r;
}

}  // namespace record

}  // namespace vela::protocol
