// demoderive: static types derived in native code from the built-in list and dict.
#pragma once
#include "ext/ext.h"

// Each record begins with the whole base instance, so an instance is a full list or dict.
struct spamlistobject {
    PyListObject list;
    int state;
};

struct spamdictobject {
    PyDictObject dict;
    int state;
};

// Static, process-wide: readied by the first exec step, shared by every module instance.
extern PyTypeObject spamlist_type;
extern PyTypeObject spamdict_type;
