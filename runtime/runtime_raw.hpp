// The runtime a raw unit carries: every part of runtime.hpp but the base64
// ones, and the raw table. A raw unit stores its entries' bytes as they are,
// so it has no text to decode: the build pastes this list with the base64
// parts left out (content.hpp then keeps only its branch for bytes given as
// they are), which spares each raw unit's compile the decoder and its
// vector kernels.
#ifndef QUENNATE_RUNTIME_RAW_INCLUDED
#define QUENNATE_RUNTIME_RAW_INCLUDED

#include "runtime.hpp"
#include "raw_table.hpp"

#endif
