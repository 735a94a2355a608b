// The header makers are constexpr and live in the header, so that planning inlines them; this
// unit checks that the header compiles on its own.
#include "norra/exchange/host_packet.hpp"
