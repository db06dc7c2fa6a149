// _sqlite3: the Connection's user-defined functions, aggregates, window functions and
// collations, and its authorizer, progress and trace hooks: the contexts that tie each Python
// callable to its module, the values passed between SQLite and Python, and the trampolines
// SQLite calls.
#include "_sqlite.h"

/*@signet
module _sqlite3
prefix sqlite_
@end*/

#include "signet/functions.h"

// ---- callback contexts --------------------------------------------------------------------

static CallbackContext *create_callback_context(PyTypeObject *cls, PyObject *callable) noexcept {
    // Builds what SQLite will hand back to a trampoline as its user data. The context owns
    // references to the callable and the module; the state pointer is a plain cache into the
    // module, valid because the module reference keeps it alive.
    auto *ctx = static_cast<CallbackContext *>(PyMem_Malloc(sizeof(CallbackContext)));
    if (!ctx) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Looked up from the defining class and done before any reference is taken, so the failure
    // path has only raw memory to release.
    PyObject *module = PyType_GetModuleByDef(cls, &sqlite_module); // borrowed
    if (!module) {
        PyMem_Free(ctx);
        return nullptr;
    }
    // PyMem_Malloc leaves the memory uninitialised, so free_callback_context may be used on the
    // context only after these assignments.
    ctx->callable = Py_NewRef(callable);
    ctx->module = Py_NewRef(module);
    ctx->state = ext::module_state<sqlite_state>(module);
    return ctx;
}

// Drops Python references, so the caller must hold the GIL. Null is accepted, which lets callers
// pass an empty hook slot or a context that was never created.
static void free_callback_context(CallbackContext *ctx) noexcept {
    if (!ctx)
        return;
    ext::clear_refs(ctx);
    PyMem_Free(ctx);
}

// Hook setters have no destructor argument, unlike function and collation registration, so the
// connection owns hook contexts through these fields. The new value is stored before the old
// context is freed: dropping the callable can run Python code, which must not find a dangling
// pointer in the field.
static void set_callback_context(CallbackContext **field, CallbackContext *ctx) noexcept {
    CallbackContext *old = std::exchange(*field, ctx);
    free_callback_context(old);
}

// SQLite holds the same raw pointers, so it must no longer be able to call the hooks when this
// runs: detach them with sqlite_remove_hooks or close the handle first.
void sqlite_free_hook_contexts(ConnectionObject *self) noexcept {
    set_callback_context(&self->trace_ctx, nullptr);
    set_callback_context(&self->progress_ctx, nullptr);
    set_callback_context(&self->authorizer_ctx, nullptr);
}

// Only detaches the callbacks; the contexts stay allocated until sqlite_free_hook_contexts.
void sqlite_remove_hooks(sqlite3 *db) noexcept {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
}

// ---- errors and values between SQLite and Python ------------------------------------------

// Reports the pending exception (enable_callback_tracebacks) or clears it.
static void print_or_clear_traceback(CallbackContext *ctx) noexcept {
    // Either branch leaves no exception pending, so a callback can return to SQLite without
    // leaking one into unrelated Python code.
    if (ctx->state && ctx->state->enable_callback_tracebacks)
        PyErr_WriteUnraisable(ctx->callable);
    else
        PyErr_Clear();
}

// Called with a Python exception set: fails the SQLite function, then reports or clears it.
static void set_sqlite_error(sqlite3_context *context, const char *message) noexcept {
    // The exception type has to be read before the last line consumes the exception. A memory
    // error and an overflow map to SQLite's own codes, so `message` is used only for other
    // exceptions; an int that does not fit 64 bits therefore surfaces as "too big".
    if (PyErr_ExceptionMatches(PyExc_MemoryError))
        sqlite3_result_error_nomem(context);
    else if (PyErr_ExceptionMatches(PyExc_OverflowError))
        sqlite3_result_error_toobig(context);
    else
        sqlite3_result_error(context, message, -1);
    // The user data is the context given at registration, so this helper suits functions and
    // aggregates only; hooks and collations receive their context as an argument instead.
    print_or_clear_traceback(static_cast<CallbackContext *>(sqlite3_user_data(context)));
}

// Converts the SQL arguments to a new tuple, or returns null with an exception set. On an early
// return the partly filled tuple is released, which is valid because its unset slots are null.
static PyObject *build_py_params(sqlite3_context *context, int argc,
                                 sqlite3_value **argv) noexcept {
    ext::Ref args = ext::Ref::steal(PyTuple_New(argc));
    if (!args)
        return nullptr;
    // Needed only to tell an allocation failure from a legitimate null pointer in the text and
    // blob cases.
    sqlite3 *db = sqlite3_context_db_handle(context);
    for (int i = 0; i < argc; ++i) {
        sqlite3_value *v = argv[i];
        ext::Ref item;
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            item = ext::Ref::steal(PyLong_FromLongLong(sqlite3_value_int64(v)));
            break;
        case SQLITE_FLOAT:
            item = ext::Ref::steal(PyFloat_FromDouble(sqlite3_value_double(v)));
            break;
        case SQLITE_TEXT: {
            // The pointer is fetched before the length, because sqlite3_value_text may convert the
            // value and the byte count must describe the converted UTF-8. The explicit length also
            // keeps embedded NUL characters.
            const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
            if (!text && sqlite3_errcode(db) == SQLITE_NOMEM)
                return PyErr_NoMemory();
            item = ext::Ref::steal(
                PyUnicode_DecodeUTF8(text ? text : "", sqlite3_value_bytes(v), nullptr));
            break;
        }
        case SQLITE_BLOB: {
            // SQLite returns a null pointer for a zero-length blob, so null alone is no error:
            // unless the handle reports SQLITE_NOMEM, it becomes empty bytes.
            const void *blob = sqlite3_value_blob(v);
            if (!blob && sqlite3_errcode(db) == SQLITE_NOMEM)
                return PyErr_NoMemory();
            item = ext::Ref::steal(PyBytes_FromStringAndSize(
                blob ? static_cast<const char *>(blob) : "", sqlite3_value_bytes(v)));
            break;
        }
        // SQL NULL arrives here. None is borrowed into the Ref so that every case leaves an owned
        // item to transfer.
        default:
            item = ext::Ref::borrow(Py_None);
        }
        if (!item)
            return nullptr;
        // PyTuple_SET_ITEM steals the reference, hence release(); otherwise the Ref would drop it
        // a second time.
        PyTuple_SET_ITEM(args.get(), i, item.release());
    }
    return args.release();
}

// Sets the function result from `value`: 0, or -1 with an exception set.
static int set_result(sqlite3_context *context, PyObject *value) noexcept {
    // The tests run from specific to general. A bool passes the int test as a subclass, so True
    // reaches SQL as 1; str is handled before the buffer test, which accepts bytes and other
    // buffer exporters.
    if (value == Py_None) {
        sqlite3_result_null(context);
    } else if (PyLong_Check(value)) {
        // -1 is both a valid value and the error marker, so only a pending exception makes it a
        // failure. The same applies to -1.0 below.
        sqlite3_int64 v = sqlite_long_as_int64(value);
        if (v == -1 && PyErr_Occurred())
            return -1;
        sqlite3_result_int64(context, v);
    } else if (PyFloat_Check(value)) {
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred())
            return -1;
        sqlite3_result_double(context, v);
    } else if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        // The UTF-8 buffer belongs to the str object, which the caller may release right after
        // this call, so SQLITE_TRANSIENT makes SQLite take a copy.
        const char *text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text)
            return -1;
        // The 64-bit length: too long a value fails the statement instead of wrapping.
        sqlite3_result_text64(context, text, static_cast<sqlite3_uint64>(size), SQLITE_TRANSIENT,
                              SQLITE_UTF8);
    } else if (PyObject_CheckBuffer(value)) {
        // The view ends with this scope, so the blob has to be copied as well. PyBUF_SIMPLE asks
        // for contiguous bytes; an object that cannot supply them fails with its own exception.
        ext::BufferView view(value, PyBUF_SIMPLE);
        if (!view)
            return -1;
        sqlite3_result_blob64(context, view.data(), static_cast<sqlite3_uint64>(view.size()),
                              SQLITE_TRANSIENT);
    } else {
        auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
        PyErr_Format(ctx->state->ProgrammingError,
                     "User-defined functions cannot return '%s' values to SQLite",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    return 0;
}

// ---- the callbacks SQLite calls ------------------------------------------------------------

// Each takes the GIL itself (also where the caller holds it): SQLite calls most of them inside
// steps and prepares made with the GIL released.
extern "C" {

// Runs a scalar function: arguments in, one Python call, result out. A failure in any of the three
// stages leaves an exception pending and ends in the same set_sqlite_error call, which passes the
// failure to SQLite.
static void func_callback(sqlite3_context *context, int argc, sqlite3_value **argv) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    ext::Ref args = ext::Ref::steal(build_py_params(context, argc, argv));
    ext::Ref result;
    if (args)
        result = ext::Ref::steal(PyObject_Call(ctx->callable, args.get(), nullptr));
    if (!result || set_result(context, result.get()) < 0)
        set_sqlite_error(context, "user-defined function raised exception");
}

// Feeds one row to an aggregate. SQLite keeps a small block per aggregate invocation and zeroes it
// on first use; it holds a single owned pointer to the Python instance, which the later callbacks
// find again and final_callback releases.
static void step_callback(sqlite3_context *context, int argc, sqlite3_value **argv) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance =
        static_cast<PyObject **>(sqlite3_aggregate_context(context, sizeof(PyObject *)));
    // No exception exists yet, and set_sqlite_error needs one to classify, so MemoryError is
    // raised first and becomes SQLite's out-of-memory result.
    if (!instance) {
        PyErr_NoMemory();
        set_sqlite_error(context, "unable to allocate SQLite aggregate context");
        return;
    }
    // For an aggregate the context's callable is the class. It is called on the first row, so each
    // group gets a fresh instance: two groups of three rows make two instances and six step calls.
    if (!*instance) {
        *instance = PyObject_CallNoArgs(ctx->callable);
        if (!*instance) {
            set_sqlite_error(context, "user-defined aggregate's '__init__' method raised error");
            return;
        }
    }
    // Looked up by attribute before the arguments are built, so that a class without step gets its
    // own message.
    ext::Ref step = ext::Ref::steal(PyObject_GetAttr(*instance, ctx->state->str_step));
    if (!step) {
        set_sqlite_error(context, "user-defined aggregate's 'step' method not defined");
        return;
    }
    ext::Ref args = ext::Ref::steal(build_py_params(context, argc, argv));
    ext::Ref result;
    if (args)
        result = ext::Ref::steal(PyObject_Call(step.get(), args.get(), nullptr));
    if (!result)
        set_sqlite_error(context, "user-defined aggregate's 'step' method raised error");
}

// Ends an aggregate: calls finalize, publishes its value and drops the instance.
static void final_callback(sqlite3_context *context) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    // Size 0 asks for the existing block without allocating one. Null means step_callback never
    // ran for this group, in which case the SQL result stays at its default, NULL.
    auto **instance = static_cast<PyObject **>(sqlite3_aggregate_context(context, 0));
    if (!instance || !*instance)
        return; // no row stepped, or __init__ failed
    // An exception may already be pending here, and Python code must not be called with one set.
    // It is put aside, then restored on success or attached as context to a new failure.
    PyObject *earlier = PyErr_GetRaisedException();
    ext::Ref result =
        ext::Ref::steal(PyObject_CallMethodNoArgs(*instance, ctx->state->str_finalize));
    // This is the only release of the reference stored by step_callback. SQLite frees the block
    // itself but knows nothing of the object it points to.
    Py_CLEAR(*instance);
    if (result && set_result(context, result.get()) == 0) {
        PyErr_SetRaisedException(earlier);
        return;
    }
    // Evaluated before the exceptions are chained and only when the call itself failed, so a
    // finalize result of an unsupported type is reported as "raised error".
    bool missing = !result && PyErr_ExceptionMatches(PyExc_AttributeError);
    if (earlier) {
        PyObject *exc = PyErr_GetRaisedException();
        // PyException_SetContext steals `earlier`, so it needs no release afterwards.
        PyException_SetContext(exc, earlier);
        PyErr_SetRaisedException(exc);
    }
    set_sqlite_error(context, missing ? "user-defined aggregate's 'finalize' method not defined"
                                      : "user-defined aggregate's 'finalize' method raised error");
}

// Gives a window function's current result. Unlike final_callback it leaves the instance in place,
// because the window may still move and call step or inverse on it.
static void value_callback(sqlite3_context *context) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance = static_cast<PyObject **>(sqlite3_aggregate_context(context, 0));
    // No instance means no row has been stepped yet, so the result is an explicit SQL NULL.
    if (!instance || !*instance) {
        sqlite3_result_null(context);
        return;
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallMethodNoArgs(*instance, ctx->state->str_value));
    if (!result) {
        // The message is chosen while the exception is still pending; set_sqlite_error then
        // consumes it.
        set_sqlite_error(context, PyErr_ExceptionMatches(PyExc_AttributeError)
                                      ? "user-defined aggregate's 'value' method not defined"
                                      : "user-defined aggregate's 'value' method raised error");
        return;
    }
    if (set_result(context, result.get()) < 0)
        set_sqlite_error(context,
                         "unable to set result from user-defined aggregate's 'value' method");
}

// Takes a row that has left the window out of the running instance. With a frame of two rows over
// 1, 2, 3, SQLite steps 1 and 2, then steps 3 and passes 1 here.
static void inverse_callback(sqlite3_context *context, int argc, sqlite3_value **argv) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance =
        static_cast<PyObject **>(sqlite3_aggregate_context(context, sizeof(PyObject *)));
    if (!instance || !*instance) { // SQLite removes only rows it stepped; be safe anyway
        // Sets the error directly instead of through set_sqlite_error, which requires a pending
        // exception, and there is none here.
        sqlite3_result_error(context, "user-defined aggregate's 'inverse' method not defined", -1);
        return;
    }
    ext::Ref inverse = ext::Ref::steal(PyObject_GetAttr(*instance, ctx->state->str_inverse));
    if (!inverse) {
        set_sqlite_error(context, "user-defined aggregate's 'inverse' method not defined");
        return;
    }
    ext::Ref args = ext::Ref::steal(build_py_params(context, argc, argv));
    if (!args) {
        set_sqlite_error(context,
                         "unable to build arguments for user-defined aggregate's 'inverse' method");
        return;
    }
    // The return value is discarded; only failure matters, since the aggregate's result is read
    // through value or finalize.
    ext::Ref result = ext::Ref::steal(PyObject_Call(inverse.get(), args.get(), nullptr));
    if (!result)
        set_sqlite_error(context, "user-defined aggregate's 'inverse' method raised error");
}

// SQLite calls this when it drops a function, aggregate or collation, for instance on redefinition
// or close. The GIL is taken before the references are dropped, as the caller may have released
// it.
static void destructor_callback(void *ctx) noexcept {
    if (!ctx)
        return;
    ext::GilAcquired gil;
    free_callback_context(static_cast<CallbackContext *>(ctx));
}

// A failure leaves its exception pending for the cursor that stepped the statement.
static int collation_callback(void *context, int len1, const void *text1, int len2,
                              const void *text2) noexcept {
    ext::GilAcquired gil;
    // A sort makes many comparisons and SQLite offers no way to fail one, so after the first
    // failure the rest answer "equal" without running Python, which also keeps the first exception
    // intact.
    if (PyErr_Occurred())
        return 0; // an earlier comparison of this step failed
    auto *ctx = static_cast<CallbackContext *>(context);
    // SQLite passes lengths and does not promise a terminating NUL, so the text is decoded by
    // length.
    ext::Ref a =
        ext::Ref::steal(PyUnicode_DecodeUTF8(static_cast<const char *>(text1), len1, nullptr));
    if (!a)
        return 0;
    ext::Ref b =
        ext::Ref::steal(PyUnicode_DecodeUTF8(static_cast<const char *>(text2), len2, nullptr));
    if (!b)
        return 0;
    ext::Ref result =
        ext::Ref::steal(PyObject_CallFunctionObjArgs(ctx->callable, a.get(), b.get(), nullptr));
    if (!result)
        return 0;
    // An int too large for a C long yields -1 with `overflow` set and no exception, so it passes
    // the next test and keeps its sign: 2**70 gives 1, -2**70 gives -1.
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(result.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        // A result that cannot be converted to an int counts as "equal" and its exception is
        // dropped, unlike an exception from the callable, which stays pending.
        PyErr_Clear();
        return 0;
    }
    if (overflow)
        return overflow > 0 ? 1 : -1;
    // Reduced to its sign because the long may not fit the int return type: on a 64-bit long,
    // 2**32 would otherwise truncate to 0.
    return value > 0 ? 1 : value < 0 ? -1 : 0;
}

// Asks Python whether a statement being prepared may perform an action. Every failure answers
// SQLITE_DENY, so a broken callback refuses access rather than granting it.
static int authorizer_callback(void *context, int action, const char *arg1, const char *arg2,
                               const char *dbname, const char *access_attempt_source) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(context);
    // The "s" format turns a null pointer into None, which matters because SQLite passes null for
    // details that do not apply to an action.
    ext::Ref result = ext::Ref::steal(PyObject_CallFunction(ctx->callable, "issss", action, arg1,
                                                            arg2, dbname, access_attempt_source));
    if (!result) {
        print_or_clear_traceback(ctx);
        return SQLITE_DENY;
    }
    // A non-int answer such as None is denied without a traceback, since no exception was raised.
    if (!PyLong_Check(result.get()))
        return SQLITE_DENY;
    int answer = PyLong_AsInt(result.get());
    if (answer == -1 && PyErr_Occurred()) {
        print_or_clear_traceback(ctx);
        return SQLITE_DENY;
    }
    // Passed on unchanged. Bools are ints too, so False (0, SQLITE_OK) allows and True (1,
    // SQLITE_DENY) refuses.
    return answer;
}

// Nonzero makes SQLite interrupt the running statement. An exception, from the call or from the
// truth test, is reduced to -1 and so interrupts as well.
static int progress_callback(void *context) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(context);
    ext::Ref result = ext::Ref::steal(PyObject_CallNoArgs(ctx->callable));
    int answer = result ? PyObject_IsTrue(result.get()) : -1;
    if (answer < 0) {
        print_or_clear_traceback(ctx);
        return -1;
    }
    return answer;
}

// Passes the statement's SQL, with bound values filled in, to the callable. It always returns 0: a
// failing trace callable is reported or cleared and does not stop the statement.
static int trace_callback(unsigned type, void *context, void *stmt, void *sql) noexcept {
    if (type != SQLITE_TRACE_STMT)
        return 0;
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(context);
    ext::Ref text;
    // The expanded text is allocated by SQLite, so it is copied into a str and then released with
    // sqlite3_free, even if the copy failed.
    if (char *expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(stmt))) {
        text = ext::Ref::steal(PyUnicode_FromString(expanded));
        sqlite3_free(expanded);
    } else {
        sqlite3 *db = sqlite3_db_handle(static_cast<sqlite3_stmt *>(stmt));
        // Expansion returns null both when memory runs out and when the text exceeds the length
        // limit; the handle's error code separates the two. Only the second case goes on to trace.
        if (sqlite3_errcode(db) == SQLITE_NOMEM) {
            PyErr_NoMemory();
            print_or_clear_traceback(ctx);
            return 0;
        }
        PyErr_SetString(ctx->state->DataError,
                        "Expanded SQL string exceeds the maximum string length");
        // The DataError is disposed of here because the callable still runs, with the unexpanded
        // text in `sql`, and must not start with an exception pending.
        print_or_clear_traceback(ctx);
        text = ext::Ref::steal(PyUnicode_FromString(static_cast<const char *>(sql)));
    }
    // The temporary Ref drops the callable's return value at once. If creating the text failed,
    // the call is skipped and the check below deals with that exception.
    if (text)
        ext::Ref::steal(PyObject_CallOneArg(ctx->callable, text.get()));
    if (PyErr_Occurred())
        print_or_clear_traceback(ctx);
    return 0;
}

} // extern "C"

// ---- registration -------------------------------------------------------------------------

/*@signet
class Connection:
    @deprecated_keyword({'name': '3.15', 'narg': '3.15', 'func': '3.15'})
    def create_function(self: ConnectionObject, cls: defining_class, name: str, narg: int,
                        func: object, *, deterministic: bool = False):
        "Creates a new function."
@end*/
static PyObject *sqlite_connection_create_function_impl(ConnectionObject *self, PyTypeObject *cls,
                                                        const char *name, int narg, PyObject *func,
                                                        int deterministic) noexcept {
    // Checked first in each setter, before a context is allocated or the handle is touched, so a
    // refusal has nothing to undo.
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    CallbackContext *ctx = create_callback_context(cls, func);
    if (!ctx)
        return nullptr;
    // SQLITE_DETERMINISTIC is a promise by the caller that equal arguments give equal results,
    // which lets SQLite reuse a result instead of calling again.
    int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
    // SQLite owns the context from here on, also when the registration fails.
    int rc = sqlite3_create_function_v2(self->db, name, narg, flags, ctx, func_callback, nullptr,
                                        nullptr, destructor_callback);
    // The context must not be freed here: SQLite has already passed it to destructor_callback, and
    // a second free would corrupt memory.
    if (rc != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, "Error creating function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'name': '3.15', 'n_arg': '3.15', 'aggregate_class': '3.15'})
    def create_aggregate(self: ConnectionObject, cls: defining_class, name: str, n_arg: int,
                         aggregate_class: object):
        "Creates a new aggregate."
@end*/
static PyObject *sqlite_connection_create_aggregate_impl(ConnectionObject *self, PyTypeObject *cls,
                                                         const char *name, int n_arg,
                                                         PyObject *aggregate_class) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    CallbackContext *ctx = create_callback_context(cls, aggregate_class);
    if (!ctx)
        return nullptr;
    // A null scalar callback together with step and final is what marks this as an aggregate. The
    // class stored in the context is not called until the first row, so errors in its constructor
    // appear at query time.
    int rc = sqlite3_create_function_v2(self->db, name, n_arg, SQLITE_UTF8, ctx, nullptr,
                                        step_callback, final_callback, destructor_callback);
    if (rc != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, "Error creating aggregate");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def create_window_function(self: ConnectionObject, cls: defining_class, name: str,
                               num_params: int, aggregate_class: object, /):
        """Creates or redefines an aggregate window function. Non-standard.

        name
          The name of the SQL aggregate window function to be created or redefined.
        num_params
          The number of arguments the step and inverse methods takes.
        aggregate_class
          A class with step(), finalize(), value(), and inverse() methods.
          Set to None to clear the window function."""
@end*/
static PyObject *sqlite_connection_create_window_function_impl(ConnectionObject *self,
                                                               PyTypeObject *cls, const char *name,
                                                               int num_params,
                                                               PyObject *aggregate_class) noexcept {
    // The threshold is major * 1000000 + minor * 1000 + patch, so 3.25.0 is 3025000. It is tested
    // at run time because the loaded library can differ from the header.
    if (sqlite3_libversion_number() < 3025000) {
        PyErr_SetString(self->NotSupportedError,
                        "create_window_function() requires SQLite 3.25.0 or higher");
        return nullptr;
    }
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    int rc;
    // Null callbacks remove the function registered under this name and argument count; no context
    // is needed.
    if (aggregate_class == Py_None) {
        rc = sqlite3_create_window_function(self->db, name, num_params, SQLITE_UTF8, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    } else {
        CallbackContext *ctx = create_callback_context(cls, aggregate_class);
        if (!ctx)
            return nullptr;
        // Step and final are shared with plain aggregates, so both kinds use the same
        // per-invocation instance slot; value and inverse are what make it usable over a moving
        // window. As with create_function, SQLite owns the context even on failure.
        rc = sqlite3_create_window_function(self->db, name, num_params, SQLITE_UTF8, ctx,
                                            step_callback, final_callback, value_callback,
                                            inverse_callback, destructor_callback);
    }
    // Forces ProgrammingError, so the message is the generic text for rc, without the error code
    // attributes.
    if (rc != SQLITE_OK)
        return sqlite_raise(self->state, self->db, rc, self->ProgrammingError);
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def create_collation(self: ConnectionObject, cls: defining_class, name: str,
                         callback: object, /):
        "Creates a collation function."
@end*/
static PyObject *sqlite_connection_create_collation_impl(ConnectionObject *self, PyTypeObject *cls,
                                                         const char *name,
                                                         PyObject *callback) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    // Stays null when a collation is being removed, so the shared error path can free it
    // unconditionally.
    CallbackContext *ctx = nullptr;
    int rc;
    if (callback == Py_None) {
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, nullptr, nullptr, nullptr);
    } else {
        // Tested up front because errors inside a comparison only surface later, in the statement
        // that sorts.
        if (!PyCallable_Check(callback)) {
            PyErr_SetString(PyExc_TypeError, "parameter must be callable");
            return nullptr;
        }
        if (!(ctx = create_callback_context(cls, callback)))
            return nullptr;
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, ctx, collation_callback,
                                         destructor_callback);
    }
    if (rc != SQLITE_OK) {
        // A failed registration leaves the context with us.
        free_callback_context(ctx);
        // No class is forced here, so the exception is chosen from the handle's error and carries
        // its code and name.
        return sqlite_raise(self->state, self->db, rc);
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'authorizer_callback': '3.15'})
    def set_authorizer(self: ConnectionObject, cls: defining_class,
                       authorizer_callback: object):
        "Set authorizer callback."
@end*/
static PyObject *sqlite_connection_set_authorizer_impl(ConnectionObject *self, PyTypeObject *cls,
                                                       PyObject *callable) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    int rc;
    CallbackContext *ctx = nullptr;
    if (callable == Py_None) {
        rc = sqlite3_set_authorizer(self->db, nullptr, nullptr);
    } else {
        if (!(ctx = create_callback_context(cls, callable)))
            return nullptr;
        // SQLite receives the bare pointer and will not free it, so ownership goes to
        // self->authorizer_ctx below.
        rc = sqlite3_set_authorizer(self->db, authorizer_callback, ctx);
    }
    if (rc != SQLITE_OK) {
        free_callback_context(ctx);
        set_callback_context(&self->authorizer_ctx, nullptr);
        PyErr_SetString(self->OperationalError, "Error setting authorizer callback");
        return nullptr;
    }
    // Runs only after SQLite has switched to the new pointer, so the context freed here can no
    // longer be called. With None, ctx is null and the slot is emptied.
    set_callback_context(&self->authorizer_ctx, ctx);
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'progress_handler': '3.15'})
    def set_progress_handler(self: ConnectionObject, cls: defining_class,
                             progress_handler: object, n: int):
        """Set progress handler callback.

        progress_handler
          A callable that takes no arguments.
          If the callable returns non-zero, the current query is terminated,
          and an exception is raised.
        n
          The number of SQLite virtual machine instructions that are
          executed between invocations of 'progress_handler'.

        If 'progress_handler' is None or 'n' is 0, the progress handler is disabled."""
@end*/
static PyObject *sqlite_connection_set_progress_handler_impl(ConnectionObject *self,
                                                             PyTypeObject *cls, PyObject *callable,
                                                             int n) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    if (callable == Py_None) {
        // Detach first, then free; in the reverse order SQLite would briefly hold a pointer to
        // freed memory.
        sqlite3_progress_handler(self->db, 0, nullptr, nullptr);
        set_callback_context(&self->progress_ctx, nullptr);
    } else {
        CallbackContext *ctx = create_callback_context(cls, callable);
        if (!ctx)
            return nullptr;
        // With n equal to 0 SQLite disables the handler, but the context is still stored below and
        // stays allocated until it is replaced or the hooks are freed.
        sqlite3_progress_handler(self->db, n, progress_callback, ctx);
        set_callback_context(&self->progress_ctx, ctx);
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'trace_callback': '3.15'})
    def set_trace_callback(self: ConnectionObject, cls: defining_class,
                           trace_callback: object):
        "Set a trace callback called for each SQL statement (passed as unicode)."
@end*/
static PyObject *sqlite_connection_set_trace_callback_impl(ConnectionObject *self,
                                                           PyTypeObject *cls,
                                                           PyObject *callable) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    if (callable == Py_None) {
        // A null callback turns tracing off, after which the old context can be released.
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, nullptr, nullptr);
        set_callback_context(&self->trace_ctx, nullptr);
    } else {
        CallbackContext *ctx = create_callback_context(cls, callable);
        if (!ctx)
            return nullptr;
        // Replaces the previous callback and pointer together, so the next line can free the old
        // context. The mask limits calls to statement starts, the one event trace_callback
        // handles.
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, trace_callback, ctx);
        set_callback_context(&self->trace_ctx, ctx);
    }
    Py_RETURN_NONE;
}

// ---- tables -------------------------------------------------------------------------------

// Joined to the Connection type's own table by the exec step.
PyMethodDef sqlite_connection_function_methods[] = {
    sqlite_connection_create_aggregate_METHODDEF,
    sqlite_connection_create_collation_METHODDEF,
    sqlite_connection_create_function_METHODDEF,
    sqlite_connection_set_authorizer_METHODDEF,
    sqlite_connection_set_progress_handler_METHODDEF,
    sqlite_connection_set_trace_callback_METHODDEF,
    sqlite_connection_create_window_function_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
