#pragma once
// Overloaded{lambdas...}: one visitor for std::visit made of a lambda per alternative.

namespace kestrel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace kestrel
