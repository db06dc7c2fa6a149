// The one header through which _decimal reaches its arithmetic: the project's own engine by
// default, or the system decimal library when the build says DECIMAL_SYSTEM_MPDEC.  The module
// uses only the interface names (MPD_RADIX, MPD_RDIGITS, the limits), never a fixed word size.
#pragma once

#ifdef DECIMAL_SYSTEM_MPDEC
#include <mpdecimal.h>
#else
#include "mpdec_engine.h"
#endif

static_assert(MPD_RDIGITS > 0 && MPD_RDIGITS <= 19, "coefficient words hold 1..19 digits");

// Division, square root, powers, logarithms and the formatter come with the engine's second
// part.  Until the engine announces them, the operations that need them are built as null
// entries: their methods exist and raise NotImplementedError, and formatting goes to the
// pure-language fallback.  The system library always has them.
#if !defined(MPDEC_ENGINE) || defined(MPDEC_ENGINE_HAS_ENGINE2)
#define DEC_HAVE_ENGINE2 1
#define DEC_ENGINE2(fn) fn
#else
#define DEC_HAVE_ENGINE2 0
#define DEC_ENGINE2(fn) nullptr
#endif
