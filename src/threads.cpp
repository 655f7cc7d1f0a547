// The threads the process may use: none beyond the caller's in a child of
// fork(), and no more than the process can start.
//
// GNU libgomp keeps the threads of a parallel region for the next one, and a
// child of fork() has none of them: a child that opens a region after its
// parent has run one (any library's) waits for them for ever. A handler
// registered with pthread_atfork() at load marks every child, and a marked
// process runs every routine on the calling thread.
//
// libgomp ends the process when it cannot start a thread ("Thread creation
// failed"), which an address-space, process or memory limit, or a large
// OMP_STACKSIZE, can cause. It keeps n - 1 threads after a region of n > 1
// (fewer after a smaller one; a region of one leaves them), so a region
// needs new threads only when it is larger than the last. Right before such a
// region the calling thread starts the missing threads itself, with the
// stack size libgomp gives its own, lets them all exist together and joins
// them; when not all of them start, the region gets fewer threads than did.
// Every routine splits its work by the size of the team it gets, so the bits
// do not change. (Regions of other libraries also resize libgomp's threads,
// unseen here.)
//
// All of this runs on R's main thread, outside any parallel region.
#include "vekra.h"

#if defined(_OPENMP) && !defined(_WIN32)
#define VEKRA_PTHREADS 1
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>
#endif

namespace vekra {

int forked_child = 0;

namespace {

// The threads libgomp keeps besides the caller, as the last region left them.
int pool_threads = 0;
// The largest team whose threads have all started together in this process:
// vekra_threads() takes a count up to it without starting threads again (a
// routine still tries before it opens a region larger than the last).
int proven_team = 1;

#ifdef VEKRA_PTHREADS

void mark_forked_child() { forked_child = 1; }

// The stack size of libgomp's threads: OMP_STACKSIZE, else GOMP_STACKSIZE,
// read as libgomp reads them (at the load of the library, like libgomp): a
// whole number, optionally followed by B, K, M or G (case ignored; K when
// none), spaces allowed around; anything else leaves pthread's default.
bool parse_stack_size(const char* name, size_t* out) {
    const char* s = std::getenv(name);
    if (s == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    unsigned shift = 10;
    if (*end != '\0') {
        switch (std::tolower(static_cast<unsigned char>(*end))) {
            case 'b': shift = 0; break;
            case 'k': break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            default: return false;
        }
        ++end;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        if (*end != '\0') return false;
    }
    if (((value << shift) >> shift) != value) return false;
    *out = static_cast<size_t>(value << shift);
    return true;
}

pthread_attr_t probe_attr;
bool probe_attr_ready = false;

void prepare_probe_attr() {
    if (probe_attr_ready) return;
    pthread_attr_init(&probe_attr);
    size_t stack = 0;
    if (parse_stack_size("OMP_STACKSIZE", &stack) || parse_stack_size("GOMP_STACKSIZE", &stack)) {
        pthread_attr_setstacksize(&probe_attr, stack);  // refused sizes leave the default, as in libgomp
    }
    probe_attr_ready = true;
}

// The probe's threads wait at a gate until all have been started.
pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_opened = PTHREAD_COND_INITIALIZER;
int gate_open = 0;
pthread_t probes[kMaxThreads];

void* wait_at_gate(void*) {
    pthread_mutex_lock(&gate_lock);
    while (!gate_open) pthread_cond_wait(&gate_opened, &gate_lock);
    pthread_mutex_unlock(&gate_lock);
    return nullptr;
}

// Starts up to `count` threads that exist together, then ends them; returns
// how many started. The threads block every signal (they inherit the mask),
// so that none of R's signals is handled on them.
int start_together(int count) {
    if (count > kMaxThreads) count = kMaxThreads;
    prepare_probe_attr();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    gate_open = 0;
    int started = 0;
    while (started < count &&
           pthread_create(&probes[started], &probe_attr, wait_at_gate, nullptr) == 0) {
        ++started;
    }
    pthread_mutex_lock(&gate_lock);
    gate_open = 1;
    pthread_cond_broadcast(&gate_opened);
    pthread_mutex_unlock(&gate_lock);
    for (int i = 0; i < started; ++i) pthread_join(probes[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

#endif  // VEKRA_PTHREADS

// The threads of a team of n that can start: n when the threads missing from
// the pool start together, else the pool and one fewer than started.
int room_for(int n) {
#ifdef VEKRA_PTHREADS
    if (n > kMaxThreads) n = kMaxThreads;
    const int missing = n - 1 - pool_threads;
    if (missing <= 0) {
        if (n > proven_team) proven_team = n;
        return n;
    }
    const int started = start_together(missing);
    if (started == missing && n > proven_team) proven_team = n;
    // one fewer than started: the runtime's own allocations for the team
    // need some of the room left
    return started == missing ? n : 1 + pool_threads + (started > 0 ? started - 1 : 0);
#else
    return n;
#endif
}

}  // namespace

int start_team(int threads) noexcept {
    if (threads < 2 || forked_child) return 1;
    const int n = room_for(threads);
    if (n > 1) pool_threads = n - 1;
    return n;
}

int thread_room(int requested) noexcept {
    if (requested < 2 || forked_child) return 1;
    if (requested <= proven_team) return requested;
    return room_for(requested);
}

}  // namespace vekra

// Registers the handler that marks a child of fork(), once per load of the
// library (a handler goes with the library when it is unloaded), and reads
// the stack size of OpenMP's threads. TRUE when a handler is registered.
// Called by .onLoad.
VEKRA_ENTRY SEXP vekra_init() {
#ifdef VEKRA_PTHREADS
    static bool registered = false;
    if (!registered) {
        vekra::prepare_probe_attr();
        registered = pthread_atfork(nullptr, nullptr, vekra::mark_forked_child) == 0;
    }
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

namespace {

// The value of environment variable `name` read as R's as.integer() reads a
// string (surrounding blanks allowed, truncated toward zero), or 0 when it
// is unset, empty or not a number.
int env_count(const char* name) {
    const char* s = std::getenv(name);
    if (s == nullptr) return 0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s) return 0;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0' || !(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<int>(v);
}

// The most threads the routines may use: what OpenMP offers the process,
// no more than OMP_THREAD_LIMIT when that is a count of at least 1, and 2
// when _R_CHECK_LIMIT_CORES_ is set to anything but "false" (any case).
int threads_limit() {
#ifdef _OPENMP
    int limit = vekra::forked_child ? 1 : omp_get_max_threads();
#else
    int limit = 1;
#endif
    const int env = env_count("OMP_THREAD_LIMIT");
    if (env >= 1 && env < limit) limit = env;
    const char* check = std::getenv("_R_CHECK_LIMIT_CORES_");
    if (check != nullptr && *check != '\0' && strcasecmp(check, "false") != 0 && limit > 2)
        limit = 2;
    return limit < 1 ? 1 : limit;
}

}  // namespace

// The threads the R interface's routines use, read at every call of an R
// function (so cheaply, in one .Call): with no option vekra.threads set,
// the smaller of 16, `cores` and the limit above; for an option that is a
// whole number of threads >= 1 (a double or integer scalar without a
// class) the smaller of it and the limit; NA for any other option, which R
// reports.
VEKRA_ENTRY SEXP vekra_threads_in_use(SEXP cores) {
    const int limit = threads_limit();
    SEXP option = Rf_GetOption1(Rf_install("vekra.threads"));
    if (Rf_isNull(option)) {
        const int c = vekra::int_scalar(cores, "vekra_threads_in_use", "cores");
        int n = c < 16 ? c : 16;
        if (limit < n) n = limit;
        return Rf_ScalarInteger(n < 1 ? 1 : n);
    }
    double v = NA_REAL;
    const int type = TYPEOF(option);
    if ((type == REALSXP || type == INTSXP) && !OBJECT(option) && XLENGTH(option) == 1) {
        if (type == REALSXP) v = REAL_RO(option)[0];
        else if (INTEGER_RO(option)[0] != NA_INTEGER) v = INTEGER_RO(option)[0];
    }
    if (!(std::isfinite(v) && v >= 1.0 && v == std::trunc(v))) return Rf_ScalarInteger(NA_INTEGER);
    return Rf_ScalarInteger(v < limit ? static_cast<int>(v) : limit);
}

// The limit above, which caps a count set by vekra_threads(n).
VEKRA_ENTRY SEXP vekra_thread_limit() { return Rf_ScalarInteger(threads_limit()); }

// The threads of a team of at most n (1 for n below 2) that the process can
// start now, trying those it would add; R's vekra_threads(n) keeps this
// count.
VEKRA_ENTRY SEXP vekra_thread_room(SEXP n) {
    const int requested = vekra::int_scalar(n, "vekra_thread_room", "n");
    return Rf_ScalarInteger(vekra::thread_room(requested));
}

void vekra::check_interrupt() { R_CheckUserInterrupt(); }
