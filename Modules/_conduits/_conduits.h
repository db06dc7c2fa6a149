// _conduits: channels that pass shareable objects between the interpreters of one process,
// kept in one process-wide registry.
#pragma once

#include "ext/xid.h"

#include "pycore_pythread.h"

struct conduits_state {
    PyTypeObject *send_channel_type; // owned; the package's send-end class, or null
    PyTypeObject *recv_channel_type; // owned; the package's receive-end class, or null
    PyTypeObject *ChannelInfoType;   // owned; made by the exec step
    PyTypeObject *ChannelIDType;     // owned; made by the exec step
    PyObject *ChannelError;          // owned; the exception classes, made by the exec step
    PyObject *ChannelNotFoundError;
    PyObject *ChannelClosedError;
    PyObject *ChannelEmptyError;
    PyObject *ChannelNotEmptyError;
    PyObject *str_send, *str_recv, *str_both; // interned end names
    bool counted; // this instance is in the registry's live-module count
    auto refs() {
        return std::tie(send_channel_type, recv_channel_type, ChannelInfoType, ChannelIDType,
                        ChannelError, ChannelNotFoundError, ChannelClosedError, ChannelEmptyError,
                        ChannelNotEmptyError);
    }
    auto names() { return std::tie(str_send, str_recv, str_both); }
};

extern PyModuleDef conduits_module;

// Registry codes: 0 success, -1 an exception is set, the rest as named.
enum : int {
    CHAN_ERR_NOT_FOUND = -2,
    CHAN_ERR_CLOSED = -3,
    CHAN_ERR_ALREADY_CLOSED = -4, // this interpreter released the end
    CHAN_ERR_EMPTY = -5,
    CHAN_ERR_NOT_EMPTY = -6,
    CHAN_ERR_MUTEX_INIT = -7,
    CHAN_ERR_GLOBALS_MUTEX = -8,
    CHAN_ERR_NO_NEXT_ID = -9,
    CHAN_ERR_CLOSED_WAITING = -10, // a blocking send's item was dropped unreceived
};

// End codes.
enum : int { CHANNEL_SEND = 1, CHANNEL_BOTH = 0, CHANNEL_RECV = -1 };

// One channel as list_all reports it.
struct ChannelIdInfo {
    int64_t id;
    int unboundop;
};

// A channel's status as seen by the calling interpreter.
struct ChannelStatus {
    int closed; // 0 open, -1 a close of the send end is pending, 1 closed
    Py_ssize_t nsend_only, nsend_only_released, nrecv_only, nrecv_only_released;
    Py_ssize_t nboth, nboth_released, nboth_send_released, nboth_recv_released;
    int cur_send, cur_recv; // 1 open end, -1 released end, 0 none
    int64_t count;
};

// The registry, process-wide (registry.cpp).  Every function runs with the caller's GIL held
// and returns a code unless it says otherwise.
void chan_globals_init() noexcept;      // counts one more live module instance
void chan_globals_fini() noexcept;      // counts one less; the last tears the registry down
void chan_clear_interpreter() noexcept; // an interpreter's exit step
// A new channel, counted once for the ChannelID the caller makes for it (chan_new_channelid
// with `adopt`); its id, or a code.
int64_t chan_channel_create(int unboundop, uint64_t *generation) noexcept;
int chan_channel_destroy(int64_t cid) noexcept;
int chan_channel_send(int64_t cid, PyObject *obj, int unboundop) noexcept;
int chan_channel_send_wait(int64_t cid, PyObject *obj, int unboundop,
                           PY_TIMEOUT_T timeout) noexcept; // µs; negative: none
int chan_channel_recv(int64_t cid, PyObject **obj, int *unboundop) noexcept;
int chan_channel_close(int64_t cid, int end, bool force) noexcept;
int chan_channel_release(int64_t cid, int end) noexcept;
int chan_channel_is_associated(int64_t cid, int64_t interpid, bool send) noexcept; // 1, 0, code
int chan_channel_get_count(int64_t cid, int64_t *count) noexcept;
int chan_channel_get_info(int64_t cid, ChannelStatus *info) noexcept;
int chan_channel_get_defaults(int64_t cid, int *unboundop) noexcept;
int chan_channels_list_all(ext::Buffer<ChannelIdInfo> &out) noexcept; // 0, or -1 with MemoryError

// ChannelID objects count as references to their registry entry.  `generation` names the
// registry an object was counted in; 0 means it is counted nowhere.
int chan_add_id_object(int64_t cid, uint64_t *generation) noexcept;
void chan_release_id_object(int64_t cid, uint64_t generation) noexcept;

// ---- ChannelID (channelid.cpp) ------------------------------------------------------------

struct ChannelIDObject {
    PyObject_HEAD
    int64_t cid;
    int end;             // CHANNEL_SEND, CHANNEL_RECV or CHANNEL_BOTH
    int resolve;         // arrives elsewhere as the package's end object
    uint64_t generation; // see chan_add_id_object
};

// A channel-id argument: a ChannelID or a non-negative int.
struct ChannelIdArg {
    int64_t cid;
    int end;
};
int channel_id_converter(PyObject *arg, void *ptr) noexcept;

// A new ChannelID of `cls`; with `force`, also for an id the registry does not know.  With
// `adopt`, it takes over a count already taken in that registry generation.
int chan_new_channelid(PyTypeObject *cls, int64_t cid, int end, bool force, bool resolve,
                       PyObject **res, uint64_t adopt = 0) noexcept;
extern PyType_Spec channelid_spec;
int chan_channelid_shared(PyThreadState *tstate, PyObject *obj,
                          _PyCrossInterpreterData *data) noexcept;
int chan_set_channelend_types(PyObject *module, PyTypeObject *send, PyTypeObject *recv) noexcept;

// Raises the exception for a registry code (module.cpp); nullptr.  An exception already set
// stays.
PyObject *chan_raise(PyObject *module, int code, int64_t cid) noexcept;
