// mmap: the memory-mapped file object's record and the one name mmap.cpp exports.
#pragma once

#include "ext/ext.h"

#include <sys/types.h>

enum class access_mode : int {
    ACCESS_DEFAULT = 0,
    ACCESS_READ = 1,
    ACCESS_WRITE = 2,
    ACCESS_COPY = 3
};

// One mapping.  No lock of its own: every field is read and written with the GIL held, and
// close() clears data and fd before it gives the GIL up for the system calls.
struct MmapObject {
    PyObject_HEAD
    char *data;         // owned mapping; nullptr once closed (closing is final)
    Py_ssize_t size;    // length of the mapping; kept after close
    Py_ssize_t pos;     // file-like position, never negative; may exceed size after resize
    off_t offset;       // file offset the mapping starts at
    Py_ssize_t exports; // live buffer views: while above 0 the mapping neither moves nor goes
    int fd;             // owned duplicate of the caller's descriptor, or -1
    bool trackfd;       // whether fd is kept (resize and size() need it)
    Py_ssize_t backing; // shared anonymous maps: the size of the memory object behind them,
                        // which mremap cannot grow (a page past it faults); else 0
    bool readable;      // prot lets the pages be read; a map without it faults on any access
    PyObject *weakreflist;
    access_mode access;
};

extern PyType_Spec mmap_spec;
