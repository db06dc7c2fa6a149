// _calltimer: a deterministic call profiler on the interpreter's monitoring events.
#pragma once

#include "ext/ext.h"
#include "rotatingtree.h"

struct calltimer_state {
    PyTypeObject *profiler_type;       // owned; made by the exec step
    PyTypeObject *stats_entry_type;    // owned; struct sequence "profiler_entry"
    PyTypeObject *stats_subentry_type; // owned; struct sequence "profiler_subentry"
    auto refs() { return std::tie(profiler_type, stats_entry_type, stats_subentry_type); }
};

extern PyModuleDef calltimer_module;
extern PyType_Spec profiler_spec;
extern PyStructSequence_Desc profiler_entry_desc;
extern PyStructSequence_Desc profiler_subentry_desc;
