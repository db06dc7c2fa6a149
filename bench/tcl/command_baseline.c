/* C baseline of bench/tcl/command.py.
   loop N: a Tcl loop of N calls of a C object command that returns its argument.
   split N: N Tcl_SplitList of a 10,000-element list, each element decoded to a Python str
   (the interpreter embedded), gathered in a tuple.  Prints the seconds of the work. */
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tcl.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static int echo(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void)cd;
    if (objc > 1)
        Tcl_SetObjResult(interp, objv[1]);
    return TCL_OK;
}

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    long n = atol(argv[2]);
    double t0, spent;
    if (strcmp(argv[1], "loop") == 0) {
        char script[128];
        snprintf(script, sizeof script, "for {set i 0} {$i < %ld} {incr i} {echo $i}", n);
        Tcl_CreateObjCommand(interp, "echo", echo, NULL, NULL);
        t0 = now();
        if (Tcl_Eval(interp, script) != TCL_OK)
            return 1;
        spent = now() - t0;
    } else {
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        config.site_import = 0;
        if (PyStatus_Exception(Py_InitializeFromConfig(&config)))
            return 1;
        PyConfig_Clear(&config);
        size_t cap = 10000 * 16, len = 0;
        char *list = malloc(cap);
        for (int j = 0; j < 10000; j++)
            len += snprintf(list + len, cap - len, "%sitem%d", j ? " " : "", j);
        t0 = now();
        for (long i = 0; i < n; i++) {
            int count;
            const char **elems;
            if (Tcl_SplitList(interp, list, &count, &elems) != TCL_OK)
                return 1;
            PyObject *tuple = PyTuple_New(count);
            for (int j = 0; j < count; j++)
                PyTuple_SET_ITEM(tuple, j, PyUnicode_DecodeUTF8(elems[j], strlen(elems[j]), NULL));
            Py_DECREF(tuple);
            Tcl_Free((char *)elems);
        }
        spent = now() - t0;
        free(list);
    }
    printf("%.6f\n", spent);
    Tcl_DeleteInterp(interp);
    return 0;
}
