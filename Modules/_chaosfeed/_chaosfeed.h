// _chaosfeed: the fuzzing harness.  The driver feeds one input to eleven targets, each over one
// facility of the interpreter; an exception a target does not expect is a finding, printed
// before the process aborts (the signal a fuzzing engine records).
#pragma once

#include "ext/ext.h"

#include <cstddef>
#include <cstdint>

// libFuzzer's entry points: external under these names, but hidden, so the module exports only
// its PyInit_ function and Python code comes in through _fuzz.run().
#define FUZZ_ENTRY extern "C" __attribute__((visibility("hidden")))
FUZZ_ENTRY int LLVMFuzzerInitialize(int *argc, char ***argv);
FUZZ_ENTRY int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
FUZZ_ENTRY int __lsan_is_turned_off(void);
