// The graph `norra-host layout` lays out when it is given no file: the runtime's x/y/z example
// (host inputs x and y, host output z and a schedule of one phase), so a new user sees several
// bindings, a binding that crosses a host page, packets cut at the page boundary and both
// directions at once.
#pragma once

#include <string_view>

#include "norra/runtime/example_graph.hpp"

namespace norra_host {

using norra_runtime::example_graph;

// One line for the user, printed before the layout of the example.
inline constexpr std::string_view EXAMPLE_NOTE =
    "no graph file given: laying out the built-in example (host inputs x, y; host output z; one "
    "phase)";

}  // namespace norra_host
