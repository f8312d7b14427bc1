// std::visit over a set of lambdas, one per alternative.
#pragma once

namespace vela::compiler {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vela::compiler
