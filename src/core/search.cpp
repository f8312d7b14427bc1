#include "core/search.h"

namespace vela::core {

const std::string& SearchDimension::name() const {
  return std::visit([](const auto& d) -> const std::string& { return d.name; }, v_);
}

}  // namespace vela::core
