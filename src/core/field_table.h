// Field tables: a record's members described once, as (name, member) pairs
// in declaration order, so that its writers, its reader and its debug form
// all walk the same list instead of repeating it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/encoding.h"

namespace vela::core {

template <class C, class T>
struct FieldDesc {
  std::string_view name;
  T C::*member;
  Presence presence = Presence::Required;
};

template <class C, class T>
constexpr FieldDesc<C, T> field(std::string_view name, T C::*member, Presence presence = Presence::Required) {
  return {name, member, presence};
}

// f(desc) for every field, in declaration order.
template <class Table, class F>
constexpr void for_each_field(const Table& table, F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, table);
}

// The debug form: Name { a: 1, b: "x" }, each value shown by
// show(out, member); a record without fields is "Name".
template <class Obj, class Table, class Show>
void debug_fields(std::string& out, std::string_view name, const Obj& obj, const Table& table, Show&& show) {
  out += name;
  if constexpr (std::tuple_size_v<Table> > 0) {
    out += " { ";
    bool first = true;
    for_each_field(table, [&](const auto& d) {
      if (!first) out += ", ";
      first = false;
      out += d.name;
      out += ": ";
      show(out, obj.*(d.member));
    });
    out += " }";
  }
}

// Names and presences, as read_fields takes them.
template <class... D>
constexpr std::array<Field, sizeof...(D)> field_specs(const std::tuple<D...>& table) {
  std::array<Field, sizeof...(D)> out{};
  size_t k = 0;
  for_each_field(table, [&](const auto& d) { out[k++] = Field{d.name, d.presence}; });
  return out;
}

// Reads the fields of `obj` listed in `table` from a map or an array,
// calling read(member, node) the moment each member is met, so the first bad
// member in document order decides the error. Throws DeError.
template <class Obj, class Table, class Read>
void read_table(const De& de, uint32_t i, std::string_view expecting, const Table& table, Obj& obj, Read&& read,
                std::string_view skip_key = {}, uint32_t seq_skip = 0) {
  const auto specs = field_specs(table);
  visit_fields(
      de, i, expecting, specs,
      [&](size_t k, uint32_t node) {
        [&]<size_t... I>(std::index_sequence<I...>) {
          ((k == I ? read(obj.*(std::get<I>(table).member), node) : void()), ...);
        }(std::make_index_sequence<std::tuple_size_v<Table>>());
      },
      skip_key, seq_skip);
}

}  // namespace vela::core
