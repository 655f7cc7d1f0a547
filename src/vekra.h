// vekra: definitions shared by every module of the library.
//
// Include this header first in every translation unit: the pragmas below
// must precede every function definition, including those of the standard
// headers, for the results to be the same bits under any set of flags.
#ifndef VEKRA_H
#define VEKRA_H

// Every result is defined bit for bit: each operation is rounded to double
// on its own. Fast-math reassociates sums and contraction fuses a * b + c
// into one rounding; both would change the last bits.
#if defined(__FAST_MATH__)
#error "vekra cannot be compiled with -ffast-math or -Ofast: its results are defined to the last bit"
#endif
// The parts of fast-math that gcc announces on their own: reassociated sums,
// reciprocals in place of divisions, signs of zeros and NaN or Inf ignored.
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || \
    defined(__NO_SIGNED_ZEROS__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "vekra cannot be compiled with -fassociative-math, -freciprocal-math, -fno-signed-zeros or -ffinite-math-only (nor -funsafe-math-optimizations, which implies them): its results are defined to the last bit"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstdint>
#ifdef _OPENMP
#include <omp.h>
#endif

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

// Entry points are exported under their exact names and called by R; the
// library is built with hidden visibility (src/Makevars), so nothing else is.
#define VEKRA_ENTRY extern "C" attribute_visible

namespace vekra {

// ---------------------------------------------------------------------------
// Threads. The thirty library entry points run on the caller's thread; the
// routines added for the R interface may split independent work (columns,
// accumulators, elements) over up to 'requested' OpenMP threads, never
// changing any accumulator's order, so their bits do not depend on the
// count. Work below 'grain' units per thread stays on fewer threads.
// A request above kMaxThreads (a count no machine here offers; R passes at
// most vekra_threads()) is lowered to it, so that a stray count cannot ask
// the runtime for more threads than it can start.
constexpr int kMaxThreads = 256;

// (threads.cpp) Set in a child of fork(), where every routine runs on the
// calling thread: GNU libgomp's threads do not survive a fork, and a child
// that opened a parallel region after its parent had run one would hang.
extern int forked_child;
// The number of threads to open a parallel region with, at most `threads`
// (1 below 2 or in a child of fork()): fewer when the threads the region
// would add to those the runtime keeps cannot all be started, which the
// runtime would answer by ending the process. It is called as the region's
// num_threads(), after everything the routine allocates, so that the room
// it found is still there; the region must split its work by team_size().
// Main thread only.
int start_team(int threads) noexcept;
// The threads of a team of `requested` that could start now (1 below 2).
int thread_room(int requested) noexcept;

inline int thread_count(int requested, std::int64_t work, std::int64_t grain) noexcept {
#ifdef _OPENMP
    if (requested < 2 || work < 2 * grain || forked_child) return 1;
    if (requested > kMaxThreads) requested = kMaxThreads;
    const std::int64_t most = work / grain;
    return most < requested ? static_cast<int>(most) : requested;
#else
    (void)requested; (void)work; (void)grain;
    return 1;
#endif
}

// Rank of the calling thread in its OpenMP team and the team's size (0 and
// 1 outside a parallel region or without OpenMP). The runtime may give a
// region fewer threads than it asked for, so work is split by these.
inline int team_rank() noexcept {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}
inline int team_size() noexcept {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

// [first, last) of part q when count items are cut into parts equal ones.
inline std::int64_t part_start(std::int64_t count, int q, int parts) noexcept {
    return count * q / parts;
}

// ---------------------------------------------------------------------------
// Arithmetic shared by all modules

// Guarded reciprocal with default d: 1/x unless x is +0.0 or -0.0, which give
// d. The test is x != 0.0, so a NaN counts as non-zero (1/NaN is NaN), the
// infinities give signed zeros and a subnormal overflows to an infinity.
inline double guarded_recip(double x, double d) noexcept {
    return x != 0.0 ? 1.0 / x : d;
}

// A group code c is valid for K groups when 1 <= c <= K. One unsigned
// comparison rejects 0, negative codes and NA (INT_MIN) together; with no
// groups (K <= 0) no code is valid.
inline bool code_ok(int code, int K) noexcept {
    return static_cast<unsigned>(code) - 1u < static_cast<unsigned>(K > 0 ? K : 0);
}

// ---------------------------------------------------------------------------
// Robust families. x is a standardized residual (residual over scale);
// "inside" means within the cut-off, and a NaN residual is inside wherever
// it reaches these functions (every comparison with NaN is false).

// Huber's psi: x clipped to [lo, hi] (lo = -hi), the lower bound tested first.
inline double huber_psi(double x, double lo, double hi) noexcept {
    return lo > x ? lo : (x > hi ? hi : x);
}

// Huber's psi': 1 inside (|x| <= k or NaN), 0 outside.
inline double huber_dpsi(double x, double k) noexcept {
    return std::fabs(x) > k ? 0.0 : 1.0;
}

// Huber's weight psi(x)/x: 1 inside (|x| <= k or NaN), k/|x| outside.
inline double huber_weight(double x, double k) noexcept {
    return std::fabs(x) > k ? k / std::fabs(x) : 1.0;
}

// Huber's objective, x^2/2 inside and k|x| - k^2/2 outside.
inline double huber_rho_inside(double x) noexcept { return (x * x) * 0.5; }
inline double huber_rho_outside(double x, double k) noexcept {
    return k * std::fabs(x) - (k * k) * 0.5;
}

// Tukey's biweight with u = x/c, all for |u| <= 1 (inside):
// weight (1 - u^2)^2, psi = weight * x, psi' = 1 - 6u^2 + 5u^4.
inline double biweight_weight(double u) noexcept {
    const double t = 1.0 - u * u;
    return t * t;
}
inline double biweight_psi(double x, double u) noexcept {
    return x * biweight_weight(u);
}
inline double biweight_dpsi(double u) noexcept {
    return (1.0 - 6.0 * (u * u)) + 5.0 * std::pow(u, 4);
}
// The biweight objective term of the robust objective: (1 - weight)^3, which
// is 0 at u = 0 and 1 at the cut-off like rho_B = 1 - (1 - u^2)^3, but is a
// different function in between.
inline double biweight_obj_term(double u) noexcept {
    return std::pow(1.0 - biweight_weight(u), 3);
}

// Method codes of the robust entry points.
constexpr int kHuber = 1;
constexpr int kBiweight = 2;

// ---------------------------------------------------------------------------
// Argument checks (arguments.cpp). Each checks the kind and the number of
// elements that the routine will read, and raises an R error that names the
// entry point (fn) and the argument (arg, the C parameter's name). They run
// before any C++ object with a destructor exists, so the longjmp of Rf_error
// skips nothing.

// A double or integer vector of at least `need` elements; `why` says what
// they are ("one per group") and is needed when `need` can be positive.
const double* real_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                       const char* why);
const int* int_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                   const char* why);
// Element 0 of a double or integer vector of length >= 1.
double real_scalar(SEXP x, const char* fn, const char* arg);
int int_scalar(SEXP x, const char* fn, const char* arg);
// An integer scalar that sizes a result or a loop over groups: not negative.
int count_scalar(SEXP x, const char* fn, const char* arg);
// Rows and columns of a real matrix (a plain vector is one column).
void real_matrix_dims(SEXP x, const char* fn, const char* arg, int* nrow, int* ncol);
// The length of x, which must fit the library's 32-bit counts.
int length_of(SEXP x, const char* fn, const char* arg);
// A group count of at least `least` groups (1 or 2).
void need_groups(int K, int least, const char* fn, const char* arg);

// Raised after a kernel reported the position of the first invalid code
// among n; range, if not null, says where K came from.
[[noreturn]] void bad_code(const char* fn, const char* arg, const int* codes, int n,
                           std::int64_t pos, int K, const char* range);
// A 32-bit product or difference that the arithmetic needs must fit in int;
// the message is "fn: <what> is <value>; <expected>".
int checked_mul(int a, int b, const char* fn, const char* what, const char* expected);
int checked_sub(int a, int b, const char* fn, const char* what, const char* expected);

// ---------------------------------------------------------------------------
// Scratch for kernels, taken by an entry point before it computes. R_alloc
// memory is R's: it is released when the .C or .Call call ends, by return or
// by an R error, so no frame owns it, and it is not on the protection stack.
// May raise an R error (out of memory), like the checks above.

// n doubles, uninitialised; null when n is 0.
inline double* scratch_doubles(std::int64_t n) {
    return n > 0 ? reinterpret_cast<double*>(R_alloc(static_cast<size_t>(n), sizeof(double)))
                 : nullptr;
}
// The per-group reciprocal table g[k] = guarded_recip(v[k], d), k < K (groups.cpp).
const double* reciprocal_table(const double* v, int K, double d);

// ---------------------------------------------------------------------------
// Group kernels shared by the single-vector and the column-block entry points
// (groups.cpp). Plain loops over pointers: every sum starts from the value in
// its slot and takes the observations in ascending order. A kernel that
// indexes by code stops at the first code outside 1..K and returns its
// position; kNoBadCode means every code was valid.
constexpr std::int64_t kNoBadCode = -1;

void zero_fill(double* x, std::int64_t n) noexcept;
// sums[c_i - 1] += y_i
std::int64_t add_group_sums(const double* y, const int* codes, int n, int K,
                            double* sums) noexcept;
// sums[c_i - 1] += y_i * w_i (the product rounded first)
std::int64_t add_group_products(const double* y, const double* w, const int* codes, int n,
                                int K, double* sums) noexcept;
// sums[c_i - 1] += y_i * g[c_i - 1] with g from reciprocal_table; when total
// is not null, *total += the same product, in the same ascending order.
std::int64_t add_inverse_variance_sums(const double* y, const int* codes, int n, int K,
                                       const double* g, double* sums, double* total) noexcept;
// means[k] = means[k] / sizes[k], the size converted exactly to double
void divide_by_sizes(double* means, const int* sizes, int K) noexcept;
// out[i] = y_i - b[c_i - 1]
std::int64_t residuals_from(const double* y, const double* b, const int* codes, int n, int K,
                            double* out) noexcept;

// ---------------------------------------------------------------------------
// The R interface's routines (arguments.cpp, groups.cpp): they check what R
// leaves to them (the codes, the group sizes) in the pass that reads them and
// report it in the words of the R function that called them.

// Whose words: fn is "group_sums()" (an R function) or "sumweight"; codes is
// the name of the group codes ("g"); K_from, when not null, the argument
// whose length gave the number of groups ("sizes").
struct Caller {
    char fn[72];
    const char* codes;
    const char* K_from;
};
// From the character vector c(function, codes argument[, K_from]).
Caller caller_arg(SEXP names, const char* routine);
// Messages as bad_code(); K = kLargestCode when K is the largest code.
constexpr int kLargestCode = -1;
[[noreturn]] void bad_code(const Caller& who, const int* codes, int n, std::int64_t pos, int K);
// The number of groups is the largest code and codes[pos] exceeds the number
// of observations n: missing codes are reported first, as bad_code() does.
[[noreturn]] void too_many_groups(const Caller& who, const int* codes, int n, std::int64_t pos);
// Group codes: an integer vector of at least n codes (int_arg()) whose
// "levels" attribute, when it has one (a factor's codes, which the R
// functions pass with its levels), is a character vector of unique levels.
const int* codes_arg(SEXP codes, std::int64_t n, const Caller& who, const char* why);
void check_levels(SEXP codes, const Caller& who);
// An integer scalar count, or kLargestCode for NULL.
int groups_arg(SEXP ngroups, const Caller& who);
// Group sizes: null for NULL, else an integer vector of at least K sizes,
// none missing or negative.
const int* sizes_arg(SEXP sizes, int K, const Caller& who);
// The number of threads asked for (an integer scalar, the last argument).
int threads_arg(SEXP threads, const char* fn);
// K x p cells of a group matrix must fit the 32-bit counts.
void check_cells(int K, int p, const Caller& who, const char* arg);
// A pass over n observations into per-group arrays (slots): it starts at
// observation `from`, stops at the first code outside 1..K and returns its
// position, or kNoBadCode at the end.
using GroupPass = std::int64_t (*)(void* state, std::int64_t from, int K,
                                   double* const* slots) noexcept;
// Runs the pass with `count` per-group arrays: for K groups, slots given
// (zeroed, K long) or, where null, zeroed scratch; for K = kLargestCode,
// scratch that grows as the pass meets larger codes, the pass resuming where
// it stopped, so that every slot still takes its observations in ascending
// order. Returns K; raises the error for an invalid code.
int grouped_pass(const int* codes, int n, int K, double** slots, int count, const Caller& who,
                 GroupPass pass, void* state);
// A grouped pass whose first per-group array is a fresh real vector: made
// and zeroed before the pass when K is known, after it (filled from the
// pass's scratch) when K is the largest code; the other arrays are scratch.
// With columns > 0, K x columns cells must fit the 32-bit counts, checked
// before the vector is made. Returns the vector protected once, for the
// entry point to release.
SEXP pass_into_result(int K, const int* codes, int n, double** slots, int count,
                      const Caller& who, GroupPass pass, void* state, int columns = 0);
// Per-group counts (whole doubles) of the codes, in scratch, for K groups or
// K = kLargestCode; returns K.
int count_groups(const int* codes, int n, int K, const Caller& who, double** counts);
// Per-group sums of w as a fresh real vector, protected once as pass_into_result.
SEXP group_sums_result(const double* w, const int* codes, int n, int K, const Caller& who,
                       int columns = 0);

}  // namespace vekra

#endif  // VEKRA_H
