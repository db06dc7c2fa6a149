// Function pointer instances (CFuncPtr): construction from a library, an address or a
// callable, the argument attributes, and the call with its paramflags.
#include "_nativelink.h"

// The argument carries the address stored in the instance's buffer, not the address of that
// buffer. p->obj holds the instance, so whatever the instance keeps alive lasts as long as the
// argument.
CArgObject *ffi_funcptr_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    CArgObject *p = ffi_carg_make(st, 'P', &ffi_type_pointer);
    if (!p)
        return nullptr;
    std::memcpy(&p->value.p, self->b_ptr, sizeof(void *));
    p->obj = Py_NewRef(self);
    return p;
}

// Returns a new tuple with the from_param attribute of each type, in order, or NULL with an
// exception set. The attributes are looked up once here, so a call only has to run them.
PyObject *ffi_converters_from_argtypes(nativelink_state *st, PyObject *argtypes) noexcept {
    ext::Ref tuple = ext::Ref::steal(PySequence_Tuple(argtypes));
    if (!tuple) {
        PyErr_SetString(PyExc_TypeError, "_argtypes_ must be a sequence of types");
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(tuple.get());
    if (n > NATIVELINK_MAX_ARGCOUNT) {
        PyErr_Format(st->argument_error, "_argtypes_ has too many arguments (%zi), maximum is %i",
                     n, static_cast<int>(NATIVELINK_MAX_ARGCOUNT));
        return nullptr;
    }
    ext::Ref converters = ext::Ref::steal(PyTuple_New(n));
    if (!converters)
        return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *cnv;
        // A missing attribute is not an error for this lookup: it leaves cnv NULL, which is
        // reported below with a position counted from 1. An early return frees a partly filled
        // tuple, whose empty slots are NULL.
        if (PyObject_GetOptionalAttrString(PyTuple_GET_ITEM(tuple.get(), k), "from_param", &cnv) <
            0)
            return nullptr;
        if (!cnv) {
            PyErr_Format(PyExc_TypeError, "item %zd in _argtypes_ has no from_param method", k + 1);
            return nullptr;
        }
        PyTuple_SET_ITEM(converters.get(), k, cnv);
    }
    return converters.release();
}

// None counts as a result type of its own here, as does a plain callable that has no StgInfo.
bool ffi_valid_restype(nativelink_state *st, PyObject *ob) noexcept {
    StgInfo *info;
    return ob == Py_None || ffi_stginfo_from_type(st, ob, &info) > 0 || PyCallable_Check(ob);
}

// The state hangs on the metaclass, so two steps are needed: from the instance to its class, then
// to the class of that class. funcptr_new starts from the class and takes one step.
static nativelink_state *funcptr_state(PyObject *self) noexcept {
    return ffi_type_state(Py_TYPE(Py_TYPE(self)));
}

// Detaches the plan before releasing it, since the release may run finalizers that call this
// function pointer again and must not find the dying plan. quick goes with it because
// ffi_funcptr_vectorcall uses self->plan unchecked when quick is set.
static void drop_plan(CFuncPtrObject *self) noexcept {
    CallPlan *plan = self->plan;
    self->plan = nullptr;
    self->quick = false;
    ffi_plan_release(plan);
}

static int ffi_funcptr_set_errcheck(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    // value is NULL when the attribute is deleted, which removes the check. None is not callable
    // and is therefore refused.
    if (value && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the errcheck attribute must be callable");
        return -1;
    }
    // The quick path never looks at errcheck, so it has to be switched off before a new one is
    // stored. The next plain call works out quick again.
    drop_plan(self);
    Py_XSETREF(self->errcheck, Py_XNewRef(value));
    return 0;
}
static PyObject *ffi_funcptr_get_errcheck(PyObject *op, void *) noexcept {
    PyObject *v = reinterpret_cast<CFuncPtrObject *>(op)->errcheck;
    return Py_NewRef(v ? v : Py_None);
}

static int ffi_funcptr_set_restype(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    drop_plan(self);
    // Deleting the attribute makes the type's restype apply again. Assigning None is different:
    // None is stored on the instance and overrides the type.
    if (!value) {
        ext::clear_refs(std::tie(self->restype, self->checker));
        return 0;
    }
    if (!ffi_valid_restype(funcptr_state(op), value)) {
        PyErr_SetString(PyExc_TypeError, "restype must be a type, a callable, or None");
        return -1;
    }
    // The lookup can fail, so it comes before either field changes; on an error the old restype
    // and checker stay together. A value without _check_retval_ gives a NULL checker.
    PyObject *checker;
    if (PyObject_GetOptionalAttrString(value, "_check_retval_", &checker) < 0)
        return -1;
    Py_XSETREF(self->checker, checker);
    Py_XSETREF(self->restype, Py_NewRef(value));
    return 0;
}
// Reports what a call would use: the instance's own restype, else the type's, else None.
static PyObject *ffi_funcptr_get_restype(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    if (self->restype)
        return Py_NewRef(self->restype);
    StgInfo *info;
    if (ffi_stginfo_from_object(funcptr_state(op), op, &info) > 0 && info->restype)
        return Py_NewRef(info->restype);
    Py_RETURN_NONE;
}

static int ffi_funcptr_set_argtypes(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    drop_plan(self);
    // Unlike restype, None here means the same as deletion: both fields are emptied and the type's
    // argtypes and converters apply again.
    if (!value || value == Py_None) {
        ext::clear_refs(std::tie(self->converters, self->argtypes));
        return 0;
    }
    PyObject *converters = ffi_converters_from_argtypes(funcptr_state(op), value);
    if (!converters)
        return -1;
    // converters and argtypes are replaced as a pair. argtypes keeps the object as it was given,
    // which may be any sequence; ffi_funcptr_call makes a tuple of it again when paramflags need
    // it.
    Py_XSETREF(self->converters, converters);
    Py_XSETREF(self->argtypes, Py_NewRef(value));
    return 0;
}
static PyObject *ffi_funcptr_get_argtypes(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    if (self->argtypes)
        return Py_NewRef(self->argtypes);
    StgInfo *info;
    if (ffi_stginfo_from_object(funcptr_state(op), op, &info) > 0 && info->argtypes)
        return Py_NewRef(info->argtypes);
    Py_RETURN_NONE;
}

// Returns 1 if the paramflags fit the type's argtypes, and 0 with an exception set if not. Without
// paramflags, or without argtypes to compare them with, there is nothing to check and the answer
// is 1.
static int validate_paramflags(nativelink_state *st, PyObject *type,
                               PyObject *paramflags) noexcept {
    StgInfo *info = ffi_stginfo_or_abstract(st, type);
    if (!info)
        return 0;
    if (!paramflags || !info->argtypes)
        return 1;
    if (!PyTuple_Check(paramflags)) {
        PyErr_SetString(PyExc_TypeError, "paramflags must be a tuple or None");
        return 0;
    }
    ext::Ref argtypes = ext::Ref::steal(PySequence_Tuple(info->argtypes));
    if (!argtypes)
        return 0;
    Py_ssize_t len = PyTuple_GET_SIZE(paramflags);
    if (len != PyTuple_GET_SIZE(argtypes.get())) {
        PyErr_SetString(PyExc_ValueError, "paramflags must have the same length as argtypes");
        return 0;
    }
    for (Py_ssize_t k = 0; k < len; ++k) {
        PyObject *item = PyTuple_GET_ITEM(paramflags, k);
        // An item that is not a tuple gets size 0 and so fails the same test as an empty one. A
        // name left out is treated like None.
        Py_ssize_t n = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
        PyObject *name = n > 1 ? PyTuple_GET_ITEM(item, 1) : Py_None;
        if (n < 1 || n > 3 || !PyLong_Check(PyTuple_GET_ITEM(item, 0)) ||
            (name != Py_None && !PyUnicode_Check(name))) {
            PyErr_SetString(PyExc_TypeError,
                            "paramflags must be a sequence of (int [,string [,value]]) tuples");
            return 0;
        }
        int flag = PyLong_AsInt(PyTuple_GET_ITEM(item, 0));
        // -1 is also a legal conversion result, so only a pending exception marks a failure.
        if (flag == -1 && PyErr_Occurred())
            return 0;
        PyObject *typ = PyTuple_GET_ITEM(argtypes.get(), k);
        // Only the low three bits choose the kind: a flag of 10 is handled as 2, because 10 & 7 is
        // 2. build_callargs masks the same way, so both functions must accept the same values.
        switch (flag & 7) {
        case 2: {
            StgInfo *ainfo;
            bool ok = PyObject_TypeCheck(typ, st->pointertype_type) ||
                      PyObject_TypeCheck(typ, st->arraytype_type);
            // Among the simple types only the codes P, z and Z pass as 'out' parameters. ainfo is
            // read only if the lookup succeeded.
            if (!ok && PyObject_TypeCheck(typ, st->simpletype_type) &&
                ffi_stginfo_from_type(st, typ, &ainfo) > 0) {
                char code = ffi_simple_code(ainfo);
                ok = code == 'P' || code == 'z' || code == 'Z';
            }
            if (!ok) {
                PyErr_Format(PyExc_TypeError, "'out' parameter %d must be a pointer type, not %s",
                             static_cast<int>(k + 1),
                             PyType_Check(typ) ? reinterpret_cast<PyTypeObject *>(typ)->tp_name
                                               : Py_TYPE(typ)->tp_name);
                return 0;
            }
        }
            // 'out' parameters share the position limit of 'in-out' ones. Index 31 is the last
            // that fits a mask, so the 33rd parameter, with k equal to 32, is refused.
            [[fallthrough]];
        case 3:
            // The out and in-out masks have 32 bits.
            if (k >= 32) {
                PyErr_SetString(
                    PyExc_ValueError,
                    "paramflags: 'out' and 'in-out' parameters must be among the first 32");
                return 0;
            }
            break;
        case 0:
        case 1:
        case 5:
            break;
        default:
            PyErr_Format(PyExc_TypeError, "paramflag value %d not supported", flag);
            return 0;
        }
    }
    return 1;
}

// Builds an instance from args of the form ((name, dll), paramflags), where paramflags may be left
// out or None. The symbol is resolved and the flags are checked before an instance exists, so
// those failures have nothing to undo.
static PyObject *funcptr_from_dll(nativelink_state *st, PyTypeObject *type,
                                  PyObject *args) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "function takes at most 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *paramflags = nargs > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    if (paramflags == Py_None)
        paramflags = nullptr;
    // This tuple owns the name object, and name below points into that object's memory. It
    // therefore has to live until the symbol lookup is done.
    ext::Ref spec = ext::Ref::steal(PySequence_Tuple(PyTuple_GET_ITEM(args, 0)));
    if (!spec)
        return nullptr;
    if (PyTuple_GET_SIZE(spec.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "illegal func_spec argument");
        return nullptr;
    }
    PyObject *name_obj = PyTuple_GET_ITEM(spec.get(), 0);
    PyObject *dll = PyTuple_GET_ITEM(spec.get(), 1);
    const char *name;
    if (PyBytes_Check(name_obj)) {
        name = PyBytes_AS_STRING(name_obj);
    } else if (PyUnicode_Check(name_obj)) {
        name = PyUnicode_AsUTF8(name_obj);
        if (!name)
            return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "function name must be string, bytes object or integer");
        return nullptr;
    }
    void *address = ffi_dll_symbol(dll, name, PyExc_AttributeError, "function '%s' not found");
    if (!address)
        return nullptr;
    if (!validate_paramflags(st, reinterpret_cast<PyObject *>(type), paramflags))
        return nullptr;
    ext::Ref self = ext::Ref::steal(ffi_cdata_generic_new(st, type, nullptr, nullptr));
    if (!self)
        return nullptr;
    auto *fp = reinterpret_cast<CFuncPtrObject *>(self.get());
    fp->paramflags = Py_XNewRef(paramflags);
    // The address itself is copied into the instance's buffer, where the calls, the truth test and
    // ffi_funcptr_paramfunc read it back.
    std::memcpy(fp->base.b_ptr, &address, sizeof address);
    // The instance holds on to the library object, since the address is only good while the
    // library stays loaded.
    if (ffi_keep_ref(&fp->base, 0, Py_NewRef(dll)) < 0)
        return nullptr;
    fp->callable = Py_NewRef(self.get()); // a cycle the collector resolves
    return self.release();
}

// Picks the construction by the arguments: none gives a pointer without an address, a leading
// tuple a library symbol, a single integer that address, and a single callable a callback thunk.
// The integer test comes before the callable one.
static PyObject *funcptr_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    nativelink_state *st = ffi_type_state(Py_TYPE(type));
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs == 0)
        return ffi_cdata_generic_new(st, type, args, kwds);
    PyObject *first = PyTuple_GET_ITEM(args, 0);
    if (PyTuple_Check(first))
        return funcptr_from_dll(st, type, args);
    if (nargs == 1 && PyLong_Check(first)) {
        void *address = PyLong_AsVoidPtr(first);
        // Address 0 is allowed and also comes back as NULL, so the pending exception decides. Such
        // an instance is false in a truth test and raises ValueError when called.
        if (!address && PyErr_Occurred())
            return nullptr;
        PyObject *self = ffi_cdata_generic_new(st, type, args, kwds);
        if (!self)
            return nullptr;
        std::memcpy(reinterpret_cast<CDataObject *>(self)->b_ptr, &address, sizeof address);
        return self;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (%zd given)", type->tp_name,
                     nargs);
        return nullptr;
    }
    if (!PyCallable_Check(first)) {
        PyErr_SetString(PyExc_TypeError, "argument must be callable or integer function address");
        return nullptr;
    }
    // A callback's signature comes from the class alone, as there is no instance yet that could
    // have its own argtypes or restype.
    StgInfo *info;
    if (ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(type), &info) <= 0 ||
        !info->argtypes) {
        PyErr_SetString(PyExc_TypeError, "cannot construct instance of this class: no argtypes");
        return nullptr;
    }
    ext::Ref thunk =
        ext::Ref::steal(ffi_alloc_callback(st, first, info->argtypes, info->restype, info->flags));
    if (!thunk)
        return nullptr;
    ext::Ref self = ext::Ref::steal(ffi_cdata_generic_new(st, type, args, kwds));
    if (!self)
        return nullptr;
    auto *fp = reinterpret_cast<CFuncPtrObject *>(self.get());
    fp->callable = Py_NewRef(first);
    // The thunk ends up with two references, one in this field and one among the kept objects. The
    // entry address must be read before thunk.release() empties the local reference.
    fp->thunk = thunk.clone().release();
    void *entry = ffi_thunk_entry(thunk.get());
    std::memcpy(fp->base.b_ptr, &entry, sizeof entry);
    if (ffi_keep_ref(&fp->base, 0, thunk.release()) < 0)
        return nullptr;
    return self.release();
}

// The argument tuple of one call, from positional and keyword arguments and the paramflags.
static PyObject *build_callargs(nativelink_state *st, CFuncPtrObject *self, PyObject *argtypes,
                                PyObject *inargs, PyObject *kwds, int *poutmask, int *pinoutmask,
                                unsigned int *pnumretvals) noexcept {
    *poutmask = 0;
    *pinoutmask = 0;
    *pnumretvals = 0;
    // Without paramflags or argtypes the caller's tuple is used unchanged. It is returned as a new
    // reference, so the caller can release the result the same way in both cases.
    PyObject *paramflags = self->paramflags;
    if (!paramflags || !argtypes || PyTuple_GET_SIZE(argtypes) == 0)
        return Py_NewRef(inargs);
    Py_ssize_t len = PyTuple_GET_SIZE(argtypes);
    ext::Ref callargs = ext::Ref::steal(PyTuple_New(len));
    if (!callargs)
        return nullptr;
    // inargs_index is the next positional argument to hand out. consumed counts the positional and
    // keyword arguments used, but not defaults or values made here, and is compared with what was
    // supplied at the end.
    Py_ssize_t inargs_index = 0, consumed = 0;
    Py_ssize_t n_in = PyTuple_GET_SIZE(inargs);
    for (Py_ssize_t k = 0; k < len; ++k) {
        PyObject *item = PyTuple_GET_ITEM(paramflags, k);
        Py_ssize_t size = PyTuple_GET_SIZE(item);
        auto flag = static_cast<unsigned int>(PyLong_AsUnsignedLongMask(PyTuple_GET_ITEM(item, 0)));
        PyObject *name = size > 1 ? PyTuple_GET_ITEM(item, 1) : nullptr;
        if (name == Py_None)
            name = nullptr;
        PyObject *defval = size > 2 ? PyTuple_GET_ITEM(item, 2) : nullptr;
        PyObject *value = nullptr;
        switch (flag & 7) {
        // The caller cannot supply this kind: it takes the default, or the integer 0 without one,
        // and uses up no argument.
        case 5:
            value = defval ? Py_NewRef(defval) : PyLong_FromLong(0);
            if (!value)
                return nullptr;
            break;
        // An 'in-out' parameter is marked for build_result and then filled like an ordinary input.
        case 3:
            *pinoutmask |= 1 << k;
            ++*pnumretvals;
            [[fallthrough]];
        case 0:
        case 1:
            // Positional arguments come first, then a keyword of the parameter's name, then the
            // default. Kinds 2 and 5 are passed over: with flags 1, 2, 1 and the arguments (a, b),
            // a fills slot 0, slot 1 is created here and b fills slot 2.
            if (inargs_index < n_in) {
                value = Py_NewRef(PyTuple_GET_ITEM(inargs, inargs_index++));
                ++consumed;
            } else {
                PyObject *kw = nullptr;
                if (kwds && name && PyDict_GetItemRef(kwds, name, &kw) < 0)
                    return nullptr;
                if (kw) {
                    value = kw;
                    ++consumed;
                } else if (defval) {
                    value = Py_NewRef(defval);
                } else {
                    if (name)
                        PyErr_Format(PyExc_TypeError, "required argument '%S' missing", name);
                    else
                        PyErr_SetString(PyExc_TypeError, "not enough arguments");
                    return nullptr;
                }
            }
            break;
        // An 'out' parameter uses no argument of the caller. Its default is passed if there is
        // one, otherwise a fresh object is created to receive the value.
        case 2: {
            PyObject *ob = PyTuple_GET_ITEM(argtypes, k);
            if (defval) {
                value = Py_NewRef(defval);
            } else {
                StgInfo *info;
                if (ffi_stginfo_from_type(st, ob, &info) <= 0) {
                    PyErr_SetString(PyExc_RuntimeError, "NULL stginfo unexpected");
                    return nullptr;
                }
                // A proto that is a string cannot be called to make such an object, so these types
                // work only with a default value.
                if (PyUnicode_Check(info->proto)) {
                    PyErr_Format(PyExc_TypeError,
                                 "%s 'out' parameter must be passed as default value",
                                 reinterpret_cast<PyTypeObject *>(ob)->tp_name);
                    return nullptr;
                }
                // An array type is instantiated itself; for other types the object is made from
                // proto.
                value = PyObject_CallNoArgs(
                    PyObject_TypeCheck(ob, st->arraytype_type) ? ob : info->proto);
                if (!value)
                    return nullptr;
            }
            *poutmask |= 1 << k;
            ++*pnumretvals;
            break;
        }
        default:
            PyErr_Format(PyExc_ValueError, "paramflag %u not yet implemented", flag);
            return nullptr;
        }
        // The tuple takes over the reference in value, which is why each branch above leaves a new
        // one there.
        PyTuple_SET_ITEM(callargs.get(), k, value);
    }
    // Catches surplus and unknown arguments. With one parameter named a, the call f(1, a=2) takes
    // the positional 1 and never looks at the keyword, so consumed is 1, supplied is 2 and
    // TypeError is raised.
    Py_ssize_t supplied = n_in + (kwds ? PyDict_GET_SIZE(kwds) : 0);
    if (consumed != supplied) {
        PyErr_Format(PyExc_TypeError, "call takes exactly %d arguments (%zd given)",
                     static_cast<int>(consumed), supplied);
        return nullptr;
    }
    return callargs.release();
}

// Takes over the references to result and callargs, also on failure. Without return parameters the
// result passes through; otherwise it is dropped and the marked arguments take its place, a single
// one bare and several as a tuple.
static PyObject *build_result(PyObject *result, PyObject *callargs, int outmask, int inoutmask,
                              unsigned int numretvals) noexcept {
    ext::Ref res = ext::Ref::steal(result);
    ext::Ref args = ext::Ref::steal(callargs);
    if (!args)
        return res.release();
    if (!res || numretvals == 0)
        return res.release();
    res.reset();
    ext::Ref tup;
    if (numretvals > 1) {
        tup = ext::Ref::steal(PyTuple_New(numretvals));
        if (!tup)
            return nullptr;
    }
    unsigned int index = 0;
    // Bits are visited from low to high, so the values come in parameter order. With inoutmask 1
    // and outmask 4, argument 0 goes to index 0 and the converted argument 2 to index 1, and then
    // the loop ends.
    for (int bit = 0; bit < 32 && index < numretvals; ++bit) {
        PyObject *v;
        // An 'in-out' argument is returned as the object that was passed, while an 'out' argument
        // is first converted through its own method.
        if (inoutmask & (1 << bit)) {
            v = Py_NewRef(PyTuple_GET_ITEM(args.get(), bit));
        } else if (outmask & (1 << bit)) {
            v = PyObject_CallMethod(PyTuple_GET_ITEM(args.get(), bit),
                                    "__nativelink_from_outparam__", nullptr);
            if (!v)
                return nullptr;
        } else {
            continue;
        }
        if (numretvals == 1)
            return v;
        PyTuple_SET_ITEM(tup.get(), index++, v);
    }
    return tup.release();
}

// Functions flagged FUNCFLAG_CDECL may get more arguments than they have converters, as variadic
// calls need: 3 arguments for 2 converters pass. Without the flag the counts must be equal.
static int check_argcount(StgInfo *info, Py_ssize_t required, Py_ssize_t actual) noexcept {
    if (info->flags & FUNCFLAG_CDECL) {
        if (required > actual) {
            PyErr_Format(PyExc_TypeError, "this function takes at least %d argument%s (%d given)",
                         static_cast<int>(required), required == 1 ? "" : "s",
                         static_cast<int>(actual));
            return -1;
        }
    } else if (required != actual) {
        PyErr_Format(PyExc_TypeError, "this function takes %d argument%s (%d given)",
                     static_cast<int>(required), required == 1 ? "" : "s",
                     static_cast<int>(actual));
        return -1;
    }
    return 0;
}

// The attributes a call uses, the instance's over its type's, held for the call: converters,
// errcheck or restype may replace them meanwhile.
struct CallAttributes {
    ext::Ref restype, converters, checker;
    // Each attribute falls back to the type separately. One that is set in neither place gives an
    // empty reference, which get() returns as NULL.
    CallAttributes(CFuncPtrObject *self, StgInfo *info) noexcept
        : restype(ext::Ref::borrow(self->restype ? self->restype : info->restype)),
          converters(ext::Ref::borrow(self->converters ? self->converters : info->converters)),
          checker(ext::Ref::borrow(self->checker ? self->checker : info->checker)) {}
};

// The general call, reached through tp_call and, for keywords, paramflags or errcheck, from the
// vector call. It lays out the arguments, makes the foreign call, lets errcheck judge the result
// and finally swaps in the return parameters.
static PyObject *ffi_funcptr_call(PyObject *op, PyObject *inargs, PyObject *kwds) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    nativelink_state *st = funcptr_state(op);
    StgInfo *info;
    if (ffi_stginfo_from_object(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    CallAttributes attrs(self, info);
    PyObject *restype = attrs.restype.get(), *converters = attrs.converters.get(),
             *checker = attrs.checker.get();
    PyObject *argtypes_obj = self->argtypes ? self->argtypes : info->argtypes;
    // Held like the other attributes, because code run during the call may replace or delete
    // errcheck before it is used.
    ext::Ref errcheck = ext::Ref::borrow(self->errcheck);
    ext::Ref argtypes; // needed only to lay out paramflags
    if (argtypes_obj && self->paramflags) {
        argtypes = ext::Ref::steal(PySequence_Tuple(argtypes_obj));
        if (!argtypes)
            return nullptr;
    }
    void *address;
    std::memcpy(&address, self->base.b_ptr, sizeof address);
    if (!address) { // made without an address (CFuncPtr.__new__, or from 0): nothing to call
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    // The paramflags were checked against the argtypes of construction time; those in force now
    // must still match, or the entries read below would not exist.
    if (self->paramflags && argtypes &&
        PyTuple_GET_SIZE(self->paramflags) != PyTuple_GET_SIZE(argtypes.get())) {
        PyErr_SetString(PyExc_ValueError, "paramflags must have the same length as argtypes");
        return nullptr;
    }
    int outmask, inoutmask;
    unsigned int numretvals;
    PyObject *callargs =
        build_callargs(st, self, argtypes.get(), inargs, kwds, &outmask, &inoutmask, &numretvals);
    if (!callargs)
        return nullptr;
    // From here held_args owns the tuple and frees it on each early return. callargs stays usable
    // as a plain pointer until build_result takes the reference.
    ext::Ref held_args = ext::Ref::steal(callargs);
    // The count is taken after the layout, so 'out' parameters are included. With two converters
    // and one 'out' parameter the caller passes one argument, but callargs holds two and the check
    // succeeds.
    if (converters &&
        check_argcount(info, PyTuple_GET_SIZE(converters), PyTuple_GET_SIZE(callargs)) < 0)
        return nullptr;
    PyObject *result =
        ffi_callproc(st, address, callargs, info->flags, converters, restype, checker);
    // errcheck gets the result, the function pointer and the argument tuple. Returning that very
    // tuple means that processing goes on as usual; any other object becomes the result of the
    // call, and NULL passes on its exception.
    if (result && errcheck) {
        PyObject *v = PyObject_CallFunctionObjArgs(errcheck.get(), result, op, callargs, nullptr);
        if (v != callargs) {
            Py_DECREF(result);
            return v;
        }
        // v is the same tuple as callargs, so only the extra reference from errcheck is dropped.
        Py_DECREF(v);
    }
    return build_result(result, held_args.release(), outmask, inoutmask, numretvals);
}

// The call without paramflags, errcheck or keywords: straight from the argument vector, through
// the function pointer's plan when the argument types allow one.
static PyObject *funcptr_call_plain(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                    nativelink_state *st, StgInfo *info) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    void *address;
    std::memcpy(&address, self->base.b_ptr, sizeof address);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    {
        // Borrowed until the plan holds them: nothing runs Python code before that.
        PyObject *converters = self->converters ? self->converters : info->converters;
        PyObject *restype = self->restype ? self->restype : info->restype;
        if (converters && check_argcount(info, PyTuple_GET_SIZE(converters), nargs) < 0)
            return nullptr;
        // The setters already drop the plan when the instance's attributes change. The comparison
        // also covers converters and restype that come from the type's info.
        if (self->plan && !ffi_plan_matches(self->plan, converters, restype)) {
            drop_plan(self); // may run finalizers: read the attributes again
            converters = self->converters ? self->converters : info->converters;
            restype = self->restype ? self->restype : info->restype;
        }
        // The plan can still be NULL after success, when the types do not allow one. The call then
        // goes on without it.
        if (!self->plan && ffi_plan_make(st, converters, restype, &self->plan) < 0)
            return nullptr;
        PyObject *checker = self->checker ? self->checker : info->checker;
        // quick sums up the conditions that ffi_funcptr_vectorcall would otherwise test on each
        // call. Whatever changes one of them has to reset it, as drop_plan does.
        self->quick = self->plan && !self->paramflags && !self->errcheck &&
                      ffi_plan_is_quick(self->plan, info->flags, checker);
        if (self->plan && !st->general_calls_only) {
            bool handled;
            PyObject *result =
                ffi_plan_call(st, self->plan, address, args, nargs, info->flags, checker, &handled);
            // result counts only if handled is true, and may then be NULL with an exception set.
            // Otherwise the general path below makes the call.
            if (handled)
                return result;
        }
    }
    // From here on Python code may run and replace the attributes, so they are read again and held
    // by references of their own.
    CallAttributes attrs(self, info);
    PyObject *restype = attrs.restype.get(), *converters = attrs.converters.get(),
             *checker = attrs.checker.get();
    CallPlan *plan = self->plan;
    // Keeps the plan usable until the call has returned, even if a setter drops it from the
    // instance meanwhile. The destructor gives back the hold on leaving the function and also runs
    // when plan is NULL.
    struct PlanUser {
        CallPlan *plan;
        ~PlanUser() { ffi_plan_release(plan); }
    } user{plan};
    if (plan)
        ffi_plan_hold(plan);
    return ffi_callproc_vector(st, address, args, nargs, info->flags, converters, restype, checker,
                               plan);
}

// Tries the cheapest way first: the quick plan, then the tuple and dictionary form for keywords,
// paramflags or errcheck, and otherwise the plain call straight from the vector.
static PyObject *ffi_funcptr_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf,
                                        PyObject *kwnames) noexcept {
    auto *self = reinterpret_cast<CFuncPtrObject *>(op);
    // nargsf can carry a flag bit besides the count, so it must not be used as a number directly.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (self->quick && !kwnames) [[likely]] {
        bool handled;
        PyObject *result =
            ffi_plan_quick_call(self->st, self->plan, self->base.b_ptr, args, nargs, &handled);
        // A call the quick path declines falls through to the slower ones with its arguments
        // untouched.
        if (handled)
            return result;
    }
    if (kwnames || self->paramflags || self->errcheck) {
        ext::Ref tuple = ext::Ref::steal(PyTuple_New(nargs));
        if (!tuple)
            return nullptr;
        for (Py_ssize_t k = 0; k < nargs; ++k)
            PyTuple_SET_ITEM(tuple.get(), k, Py_NewRef(args[k]));
        ext::Ref kwds;
        if (kwnames) {
            kwds = ext::Ref::steal(PyDict_New());
            if (!kwds)
                return nullptr;
            // Keyword values follow the positional ones in the same vector. For f(1, a=2), nargs
            // is 1 and the value of a is args[1].
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
                if (PyDict_SetItem(kwds.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                    return nullptr;
        }
        return ffi_funcptr_call(op, tuple.get(), kwds.get());
    }
    // The cached state is set here, because with_vectorcall installs this function only after
    // finding one.
    nativelink_state *st = self->st;
    StgInfo *info;
    if (ffi_stginfo_from_object(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    return funcptr_call_plain(op, args, nargs, st, info);
}

// Gives new instances the vector call; instances made otherwise use tp_call.
static PyObject *with_vectorcall(PyObject *self) noexcept {
    // NULL passes straight through, so an exception raised by the construction reaches the caller.
    if (self) {
        auto *fp = reinterpret_cast<CFuncPtrObject *>(self);
        fp->st = funcptr_state(self);
        if (fp->st)
            fp->vectorcall = ffi_funcptr_vectorcall;
        else
            PyErr_Clear(); // tp_call finds the state itself
    }
    return self;
}

static PyObject *ffi_funcptr_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    return with_vectorcall(funcptr_new(type, args, kwds));
}

static PyObject *ffi_funcptr_repr(PyObject *op) noexcept {
    return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(op)->tp_name, op);
}

// True when an address is stored, so an instance made without arguments or from 0 is false.
static int ffi_funcptr_bool(PyObject *op) noexcept {
    void *address;
    std::memcpy(&address, reinterpret_cast<CDataObject *>(op)->b_ptr, sizeof address);
    return address != nullptr;
}

// Reports the instance's own references, those of the plan and those of the base data object. An
// instance made from a library refers to itself through callable, and the collector can only break
// that cycle if it sees the reference.
static int ffi_funcptr_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_refs(reinterpret_cast<CFuncPtrObject *>(op), visit, arg))
        return rc;
    if (int rc = ffi_plan_traverse(reinterpret_cast<CFuncPtrObject *>(op)->plan, visit, arg))
        return rc;
    return ffi_cdata_traverse(op, visit, arg);
}
static int ffi_funcptr_clear(PyObject *op) noexcept {
    // The plan goes first, which also turns quick off before the attributes behind it disappear.
    // The deallocator runs this function too.
    drop_plan(reinterpret_cast<CFuncPtrObject *>(op));
    ext::clear_refs(reinterpret_cast<CFuncPtrObject *>(op));
    return ffi_cdata_clear(op);
}

// Type creation reads this special member to learn where each instance stores its vectorcall
// pointer. It belongs together with Py_TPFLAGS_HAVE_VECTORCALL in the spec below.
static PyMemberDef funcptr_members[] = {{"__vectorcalloffset__", Py_T_PYSSIZET,
                                         offsetof(CFuncPtrObject, vectorcall), Py_READONLY,
                                         nullptr},
                                        {nullptr, 0, 0, 0, nullptr}};
static PyGetSetDef funcptr_getset[] = {
    {"errcheck", ffi_funcptr_get_errcheck, ffi_funcptr_set_errcheck,
     PyDoc_STR("a function to check for errors"), nullptr},
    {"restype", ffi_funcptr_get_restype, ffi_funcptr_set_restype,
     PyDoc_STR("specify the result type"), nullptr},
    {"argtypes", ffi_funcptr_get_argtypes, ffi_funcptr_set_argtypes,
     PyDoc_STR("specify the argument types"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// tp_call is the full implementation and not a wrapper around the vector call, so instances whose
// vectorcall pointer is NULL can still be called.
static PyType_Slot funcptr_slots[] = {{Py_tp_new, (void *)ffi_funcptr_new},
                                      {Py_tp_call, (void *)ffi_funcptr_call},
                                      {Py_tp_repr, (void *)ffi_funcptr_repr},
                                      {Py_nb_bool, (void *)ffi_funcptr_bool},
                                      {Py_tp_members, funcptr_members},
                                      {Py_tp_getset, funcptr_getset},
                                      {Py_tp_traverse, (void *)ffi_funcptr_traverse},
                                      {Py_tp_clear, (void *)ffi_funcptr_clear},
                                      {Py_tp_dealloc, (void *)ext::gc_dealloc<ffi_funcptr_clear>},
                                      {Py_tp_doc, (void *)"Function Pointer"},
                                      {0, nullptr}};

PyType_Spec funcptr_spec =
    ffi_subclassable_spec("_nativelink.CFuncPtr", funcptr_slots, sizeof(CFuncPtrObject),
                          Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL);
