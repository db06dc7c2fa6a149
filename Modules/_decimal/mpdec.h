// The one header through which _decimal reaches its arithmetic: the project's own engine by
// default, or an installed libmpdec when the build says DECIMAL_SYSTEM_MPDEC.  The module uses
// only the interface names (MPD_RADIX, MPD_RDIGITS, the limits), never a fixed word size.
#pragma once

#ifdef DECIMAL_SYSTEM_MPDEC
#include <mpdecimal.h>
#else
#include "mpdec_engine.h"
#endif

static_assert(MPD_RDIGITS > 0 && MPD_RDIGITS <= 19, "coefficient words hold 1..19 digits");
