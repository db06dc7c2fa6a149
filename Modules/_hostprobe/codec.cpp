// _hostprobe: the codec registry family, which has no functions of its own here.
#include "_hostprobe.h"

static PyMethodDef codec_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_codec(PyObject *m) noexcept { return PyModule_AddFunctions(m, codec_methods); }
