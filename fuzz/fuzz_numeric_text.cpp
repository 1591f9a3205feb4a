// Fuzz target: the numeric text readers over arbitrary bytes.
//
// Besides surviving any input, the two readers must agree where their grammars meet: integer text
// is also floating-point number text, so whenever read_integer_text accepts a text (in range or
// out of it), read_float_text must accept it too, and for an in-range value it must give the
// nearest double of that integer, which is what converting the int64 gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick_platform/numeric_text.hpp"

namespace nt = tarnwick_platform::numeric_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<double> floating = nt::read_float_text(text);
  nt::IntegerText integer = nt::read_integer_text(text);
  switch (integer.status) {
    case nt::IntegerTextStatus::ok:
      if (!floating || *floating != static_cast<double>(integer.value)) std::abort();
      break;
    case nt::IntegerTextStatus::out_of_range:
      if (!floating || integer.value != 0) std::abort();
      break;
    case nt::IntegerTextStatus::malformed:
      if (integer.value != 0) std::abort();
      break;
  }
  return 0;
}
