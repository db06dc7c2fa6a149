// The reservation guard in front of GMP calls (see bigops.h).
#include "bigops.h"

namespace mpdi {

bool reserve(Est bytes) {
    if (bytes.v == SIZE_MAX || bytes.v > (size_t)MPD_SSIZE_MAX)
        return false;
    // volatile: the allocation must really be made, not folded away with its free
    void *volatile p = mpd_mallocfunc(bytes.v ? bytes.v : 1);
    if (p == nullptr)
        return false;
    mpd_free(p);
    return true;
}

} // namespace mpdi
