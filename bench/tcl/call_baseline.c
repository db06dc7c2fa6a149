/* C baseline of bench/tcl/call.py: the same commands through Tcl_EvalObjv on fresh objects.
   Usage: tcl_call_baseline set N | lrange N; prints the seconds of the loop. */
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

static void eval(Tcl_Interp *interp, int objc, Tcl_Obj **objv) {
    /* The objects arrive with a reference count of zero. Holding a reference on each keeps them
       alive through the call, whatever the command does with its arguments. */
    for (int i = 0; i < objc; i++)
        Tcl_IncrRefCount(objv[i]);
    if (Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL) != TCL_OK)
        exit(1);
    /* Frees what nothing else holds. A value that became the result or was stored in a variable
       lives on under the interpreter's own reference. */
    for (int i = 0; i < objc; i++)
        Tcl_DecrRefCount(objv[i]);
}

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    long n = atol(argv[2]);
    long sink = 0;
    double t0 = now();
    if (strcmp(argv[1], "set") == 0) {
        for (long i = 0; i < n; i++) {
            Tcl_Obj *objv[3] = {Tcl_NewStringObj("set", 3), Tcl_NewStringObj("x", 1),
                                Tcl_NewLongObj(i)};
            eval(interp, 3, objv);
            long v;
            /* `set` leaves the stored value as its result, so N = 3 makes sink 0 + 1 + 2 = 3. */
            Tcl_GetLongFromObj(NULL, Tcl_GetObjResult(interp), &v);
            sink += v;
        }
    } else {
        char text[1000][16];
        for (int j = 0; j < 1000; j++)
            snprintf(text[j], sizeof text[j], "item%d", j);
        for (long i = 0; i < n; i++) {
            Tcl_Obj *items[1000];
            for (int j = 0; j < 1000; j++)
                items[j] = Tcl_NewStringObj(text[j], -1);
            /* The list object takes its own reference to each item, so releasing the list in
               eval() releases the items too. */
            Tcl_Obj *objv[4] = {Tcl_NewStringObj("lrange", 6), Tcl_NewListObj(1000, items),
                                Tcl_NewIntObj(0), Tcl_NewStringObj("end", 3)};
            eval(interp, 4, objv);
            int count, len;
            Tcl_Obj **elems;
            /* elems points into the result's own storage, so it is read before the next command
               replaces that result. */
            Tcl_ListObjGetElements(NULL, Tcl_GetObjResult(interp), &count, &elems);
            for (int j = 0; j < count; j++)
                sink += Tcl_GetStringFromObj(elems[j], &len)[0] + len;
        }
    }
    printf("%.6f %ld\n", now() - t0, sink);
    Tcl_DeleteInterp(interp);
    return 0;
}
