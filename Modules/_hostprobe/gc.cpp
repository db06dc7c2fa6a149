// _hostprobe: the collector switched on and off, visits of all tracked objects, objects with
// extra data behind their basic size, and two in-place changes of a heap type: removing its
// collector support and giving it a legacy tp_del that calls __tp_del__.
#include "_hostprobe.h"

// The deallocator the interpreter gives a heap type that brings none of its own (read from a
// throwaway type at part-init).  Process-wide; the GIL serialises its one write.
static destructor hp_generic_dealloc = nullptr;

static PyObject *hp_gc_control_failed(int was_enabled, const char *step) noexcept {
    if (was_enabled)
        PyGC_Enable();
    else
        PyGC_Disable();
    PyErr_Format(PyExc_ValueError, "GC control failed in %s", step);
    return nullptr;
}

static PyObject *hp_test_gc_control(PyObject *, PyObject *) noexcept {
    int orig_enabled = PyGC_IsEnabled();
    if (PyGC_Enable() != orig_enabled)
        return hp_gc_control_failed(orig_enabled, "Enable(1)");
    if (!PyGC_IsEnabled())
        return hp_gc_control_failed(orig_enabled, "IsEnabled(1)");
    if (!PyGC_Disable())
        return hp_gc_control_failed(orig_enabled, "disable(2)");
    if (PyGC_IsEnabled())
        return hp_gc_control_failed(orig_enabled, "IsEnabled(2)");
    if (PyGC_Enable())
        return hp_gc_control_failed(orig_enabled, "enable(3)");
    if (!PyGC_IsEnabled())
        return hp_gc_control_failed(orig_enabled, "IsEnabled(3)");
    if (orig_enabled)
        Py_RETURN_NONE;
    if (!PyGC_Disable())
        return hp_gc_control_failed(orig_enabled, "disable(4)");
    if (PyGC_IsEnabled())
        return hp_gc_control_failed(orig_enabled, "IsEnabled(4)");
    Py_RETURN_NONE;
}

struct gc_visit_state_basic {
    PyObject *target; // borrowed: the caller holds it for the visit
    int found;
};

static int gc_visit_callback_basic(PyObject *obj, void *arg) noexcept {
    auto *state = static_cast<gc_visit_state_basic *>(arg);
    if (obj == state->target) {
        state->found = 1;
        return 0;
    }
    return 1;
}

static PyObject *hp_test_gc_visit_objects_basic(PyObject *, PyObject *) noexcept {
    ext::Ref obj = ext::Ref::steal(PyList_New(0));
    if (!obj)
        return nullptr;
    gc_visit_state_basic state = {obj.get(), 0};
    PyUnstable_GC_VisitObjects(gc_visit_callback_basic, &state);
    if (!state.found) {
        PyErr_SetString(PyExc_AssertionError, "test_gc_visit_objects_basic: Didn't find live list");
        return nullptr;
    }
    Py_RETURN_NONE;
}

static int gc_visit_callback_exit_early(PyObject *, void *arg) noexcept {
    int *visited = static_cast<int *>(arg);
    (*visited)++;
    return *visited == 1;
}

static PyObject *hp_test_gc_visit_objects_exit_early(PyObject *, PyObject *) noexcept {
    int visited = 0;
    PyUnstable_GC_VisitObjects(gc_visit_callback_exit_early, &visited);
    if (visited != 2) {
        PyErr_SetString(PyExc_AssertionError,
                        "test_gc_visit_objects_exit_early: did not exit when expected");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The heap type behind `obj`, or nullptr with TypeError set.
static PyTypeObject *hp_heap_type(PyObject *obj) noexcept {
    if (!PyType_Check(obj) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(obj), Py_TPFLAGS_HEAPTYPE)) {
        PyErr_Format(PyExc_TypeError, "heap type expected, got %R", obj);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(obj);
}

struct hp_instance_search {
    PyTypeObject *type; // borrowed from the caller
    bool found;
};

static int hp_find_instance(PyObject *obj, void *arg) noexcept {
    auto *search = static_cast<hp_instance_search *>(arg);
    if (Py_TYPE(obj) != search->type)
        return 1;
    search->found = true;
    return 0;
}

// Whether the collector can be taken away from `tp`: nothing of its instances may live where
// only the collector finds it (a dict, weak references), every deallocator on the way to
// object must be the interpreter's generic one (a base's own would untrack and free collector
// memory), and no instance may be tracked now (its later deallocation would skip the untrack).
static bool hp_can_drop_gc(PyTypeObject *tp) noexcept {
    const unsigned long outside =
        Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_INLINE_VALUES;
    if (tp->tp_dictoffset != 0 || tp->tp_weaklistoffset != 0 || (tp->tp_flags & outside)) {
        PyErr_SetString(PyExc_TypeError,
                        "instances with a dict or weak references need the collector");
        return false;
    }
    for (PyTypeObject *b = tp; b && b != &PyBaseObject_Type; b = b->tp_base) {
        if (b->tp_dealloc != hp_generic_dealloc) {
            PyErr_SetString(PyExc_TypeError, "a base type has its own deallocator");
            return false;
        }
    }
    hp_instance_search search = {tp, false};
    PyUnstable_GC_VisitObjects(hp_find_instance, &search);
    if (search.found) {
        PyErr_SetString(PyExc_RuntimeError, "type has live instances");
        return false;
    }
    return true;
}

static PyObject *hp_without_gc(PyObject *, PyObject *obj) noexcept {
    PyTypeObject *tp = hp_heap_type(obj);
    if (!tp)
        return nullptr;
    if (PyType_IS_GC(tp)) {
        if (!hp_can_drop_gc(tp))
            return nullptr;
        // Instances from now on are plain allocations the collector never sees.
        tp->tp_flags &= ~Py_TPFLAGS_HAVE_GC;
        tp->tp_free = PyObject_Free;
        tp->tp_traverse = nullptr;
        tp->tp_clear = nullptr;
        PyType_Modified(tp);
    }
    return Py_NewRef(obj);
}

// The legacy finaliser: calls the type's __tp_del__ on the object, which may resurrect it.
static void hp_slot_tp_del(PyObject *self) noexcept {
    // Temporarily resurrect the object.
    assert(Py_REFCNT(self) == 0);
    Py_SET_REFCNT(self, 1);
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *name = PyUnicode_InternFromString("__tp_del__");
    if (!name) {
        PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(saved);
        return;
    }
    PyObject *del = _PyType_LookupRef(Py_TYPE(self), name);
    Py_DECREF(name);
    if (del) {
        PyObject *res = PyObject_CallOneArg(del, self);
        if (!res)
            PyErr_WriteUnraisable(del);
        else
            Py_DECREF(res);
        Py_DECREF(del);
    }
    PyErr_SetRaisedException(saved);
    // Undo the temporary resurrection; it may have been made permanent.
    assert(Py_REFCNT(self) > 0);
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    if (Py_REFCNT(self) == 0)
        return;
    _Py_ResurrectReference(self);
    assert(!PyType_IS_GC(Py_TYPE(self)) || PyObject_GC_IsTracked(self));
}

static PyObject *hp_with_tp_del(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    if (!PyArg_ParseTuple(args, "O:with_tp_del", &obj))
        return nullptr;
    PyTypeObject *tp = hp_heap_type(obj);
    if (!tp)
        return nullptr;
    tp->tp_del = hp_slot_tp_del;
    return Py_NewRef(obj);
}

// ---- ObjExtraData -------------------------------------------------------------------------

// The one object pointer (owned, NULL when empty) right behind the instance's own type's
// basic size, so it follows the record of a subclass too.
static PyObject **obj_extra_data_get_extra_storage(PyObject *self) noexcept {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                         Py_TYPE(self)->tp_basicsize);
}

static PyObject *obj_extra_data_get(PyObject *self, void *) noexcept {
    PyObject *value = *obj_extra_data_get_extra_storage(self);
    return Py_NewRef(value ? value : Py_None);
}

static int obj_extra_data_set(PyObject *self, PyObject *newval, void *) noexcept {
    PyObject **extra = obj_extra_data_get_extra_storage(self);
    Py_CLEAR(*extra);
    if (newval)
        *extra = Py_NewRef(newval);
    return 0;
}

static int obj_extra_data_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(*obj_extra_data_get_extra_storage(self));
    return 0;
}

static int obj_extra_data_clear(PyObject *self) noexcept {
    Py_CLEAR(*obj_extra_data_get_extra_storage(self));
    return 0;
}

static void obj_extra_data_dealloc(PyObject *self) noexcept {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    obj_extra_data_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

static PyObject *obj_extra_data_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    // A subclass's dict values would live inline where the extra slot lies.
    if (type->tp_dictoffset != 0 ||
        (type->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES))) {
        PyErr_SetString(PyExc_TypeError, "ObjExtraData subclasses cannot have a __dict__");
        return nullptr;
    }
    PyObject *obj = PyUnstable_Object_GC_NewWithExtraData(type, sizeof(PyObject *));
    if (!obj)
        return PyErr_NoMemory();
    PyObject_GC_Track(obj);
    return obj;
}

static PyGetSetDef obj_extra_data_getset[] = {
    {"extra", obj_extra_data_get, obj_extra_data_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyType_Slot ObjExtraData_Slots[] = {
    {Py_tp_getset, obj_extra_data_getset},
    {Py_tp_dealloc, (void *)obj_extra_data_dealloc},
    {Py_tp_traverse, (void *)obj_extra_data_traverse},
    {Py_tp_clear, (void *)obj_extra_data_clear},
    {Py_tp_new, (void *)obj_extra_data_new},
    {Py_tp_free, (void *)PyObject_GC_Del},
    {0, nullptr},
};

static PyType_Spec ObjExtraData_TypeSpec = {
    .name = "_hostprobe.ObjExtraData",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    .slots = ObjExtraData_Slots,
};

static PyMethodDef gc_functions[] = {
    {"test_gc_control", hp_test_gc_control, METH_NOARGS, nullptr},
    {"test_gc_visit_objects_basic", hp_test_gc_visit_objects_basic, METH_NOARGS, nullptr},
    {"test_gc_visit_objects_exit_early", hp_test_gc_visit_objects_exit_early, METH_NOARGS, nullptr},
    {"without_gc", hp_without_gc, METH_O, nullptr},
    {"with_tp_del", hp_with_tp_del, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot generic_dealloc_probe_slots[] = {{0, nullptr}};

static PyType_Spec generic_dealloc_probe_spec = {
    .name = "_hostprobe._GenericDeallocProbe",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = generic_dealloc_probe_slots,
};

int hp_init_gc(PyObject *m) noexcept {
    if (!hp_generic_dealloc) {
        ext::Ref probe = ext::Ref::steal(PyType_FromSpec(&generic_dealloc_probe_spec));
        if (!probe)
            return -1;
        hp_generic_dealloc = reinterpret_cast<PyTypeObject *>(probe.get())->tp_dealloc;
    }
    if (PyModule_AddFunctions(m, gc_functions) < 0)
        return -1;
    ext::Ref type = ext::Ref::steal(PyType_FromModuleAndSpec(m, &ObjExtraData_TypeSpec, nullptr));
    if (!type)
        return -1;
    return PyModule_AddType(m, reinterpret_cast<PyTypeObject *>(type.get()));
}
