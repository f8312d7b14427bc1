/*
 * Implements SearchDimension's name lookup and its bounds check; the check selects the alternative
 * that is held and passes a matching number printer to one shared template.
 */
#include "core/search.h"

#include "core/text.h"

namespace vela::core {

const std::string& SearchDimension::name() const {
  return std::visit([](const auto& d) -> const std::string& { return d.name; }, v_);
}

namespace {
template <class T>
Status check_bounds(const std::string& name, T low, T high, std::string (*show)(T)) {
  // Equal bounds pass, so low 3 and high 3 give a single value.
  if (!(low > high)) return {};
  return VelaError::other("search dimension '" + name + "' has low " + show(low) + " above high " + show(high));
}
}  // namespace

Status SearchDimension::check() const {
  if (const auto* f = get_if<Float>()) {
    return check_bounds<double>(f->name, f->low, f->high, [](double v) { return text::debug_f64(v); });
  }
  if (const auto* i = get_if<Int>()) {
    return check_bounds<int64_t>(i->name, i->low, i->high, [](int64_t v) { return std::to_string(v); });
  }
  // A categorical dimension always passes here.
  return {};
}

}  // namespace vela::core
