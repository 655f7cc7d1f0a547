// The threads the process may use: none beyond the caller's in a child of
// fork().
//
// GNU libgomp keeps the threads of a parallel region for the next one, and a
// child of fork() has none of them: a child that opens a region after its
// parent has run one (any library's) waits for them for ever. A handler
// registered with pthread_atfork() at load marks every child, and a marked
// process runs every routine on the calling thread.
#include "vekra.h"

#if defined(_OPENMP) && !defined(_WIN32)
#define VEKRA_PTHREADS 1
#include <pthread.h>
#endif

namespace vekra {

int forked_child = 0;

namespace {

#ifdef VEKRA_PTHREADS
void mark_forked_child() { forked_child = 1; }
#endif

}  // namespace

}  // namespace vekra

// Registers the handler that marks a child of fork(), once per load of the
// library (a handler goes with the library when it is unloaded). TRUE when a
// handler is registered. Called by .onLoad.
VEKRA_ENTRY SEXP vekra_init() {
#ifdef VEKRA_PTHREADS
    static bool registered = false;
    if (!registered) registered = pthread_atfork(nullptr, nullptr, vekra::mark_forked_child) == 0;
    return Rf_ScalarLogical(registered);
#else
    return Rf_ScalarLogical(0);
#endif
}

// The most threads OpenMP offers this process: 1 in a child of fork() and
// without OpenMP. R's vekra_threads() caps its default and any count set by
// it.
VEKRA_ENTRY SEXP vekra_max_threads() {
#ifdef _OPENMP
    return Rf_ScalarInteger(vekra::forked_child ? 1 : omp_get_max_threads());
#else
    return Rf_ScalarInteger(1);
#endif
}
