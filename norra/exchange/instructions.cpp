// The encoders are constexpr and live in the header; this unit checks that it compiles on its own.
#include "norra/exchange/instructions.hpp"
