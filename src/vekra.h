// vekra: definitions shared by the routines that R calls (checks of R
// arguments, scratch from R_alloc, messages); the kernels and everything
// without R types are in kernels.h, included first.
//
// Include this header (or kernels.h) first in every translation unit.
#ifndef VEKRA_H
#define VEKRA_H

#include "kernels.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

// Entry points are exported under their exact names and called by R; the
// library is built with hidden visibility (src/Makevars), so nothing else is.
#define VEKRA_ENTRY extern "C" attribute_visible

namespace vekra {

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
// among n; range, if not null, says where K came from. In the entry points'
// words (fn, arg); the same reporter as bad_code(const Caller&, ...) below.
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
    const char* range = nullptr;  // appended to the message of a code out of range
    bool entry = false;           // an entry point's words: K is the count it was given
};
// From the character vector c(function, codes argument[, K_from]).
Caller caller_arg(SEXP names, const char* routine);
// Messages as bad_code(); K = kLargestCode when K is the largest code.
constexpr int kLargestCode = -1;
[[noreturn]] void bad_code(const Caller& who, const int* codes, int n, std::int64_t pos, int K);
// The number of groups is the largest code and codes[pos] exceeds the number
// of observations n: missing codes are reported first, as bad_code() does.
[[noreturn]] void too_many_groups(const Caller& who, const int* codes, int n, std::int64_t pos);
// Group codes: an integer vector of exactly n codes, plain or a factor
// (an object of any other class is refused first), whose "levels" attribute, when
// it has one (a factor's codes, which the R functions pass with its
// levels), is a character vector of unique levels. The messages are those
// of the R functions' grouping(); `why` says what the codes are ("one
// group code per observation"). levels = false leaves the levels to a later
// check_levels(), for a routine whose R function checks other arguments first.
const int* codes_arg(SEXP codes, std::int64_t n, const Caller& who, const char* why,
                     bool levels = true);
void check_levels(SEXP codes, const Caller& who);
// The number of groups: the integer scalar count ngroups; for NULL, the
// number of levels of a factor `codes` (who.K_from is then cleared), else
// kLargestCode.
int groups_arg(SEXP ngroups, SEXP codes, Caller& who);
// The names of per-group results for ngroups NULL: a factor's levels, else
// R_NilValue. set_names() sets non-NULL names as names<- does.
SEXP group_levels(SEXP codes, SEXP ngroups);
void set_names(SEXP x, SEXP names);
// Group sizes: null for NULL, else an integer vector of at least K sizes,
// none missing or negative.
const int* sizes_arg(SEXP sizes, int K, const Caller& who);
// A double vector of exactly K elements, one per group.
const double* per_group_arg(SEXP x, int K, const char* fn, const char* arg);
// TRUE or FALSE, refused in the words of the R functions' as_flag().
bool flag_arg(SEXP x, const Caller& who, const char* arg);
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
// order. Each group takes `width` doubles of every array. Returns K; raises
// the error for an invalid code.
int grouped_pass(const int* codes, int n, int K, double** slots, int count, const Caller& who,
                 GroupPass pass, void* state, int width = 1);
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
