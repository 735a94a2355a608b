// Text inside the tool's SVG pictures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norra_host {

// Text safe inside XML: markup characters escaped, and anything that is not printable ASCII
// replaced, so that no binding name can make the document ill-formed; cut to `max_chars` with
// "..." so that a long name cannot run across the picture.
[[nodiscard]] std::string xml_text(std::string_view text, std::size_t max_chars = 60);

}  // namespace norra_host
