// Group summaries of one response vector through the R interface and the
// entry points: group sums and means, residuals and fitted values. The
// kernels are in group-kernels.cpp.
#include "vekra.h"

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <climits>

// reciprocal_table() (declared in vekra.h): scratch from R_alloc.
namespace vekra {

const double* reciprocal_table(const double* v, int K, double d) {
    double* g = scratch_doubles(K);
    for (int k = 0; k < K; ++k) g[k] = guarded_recip(v[k], d);
    return g;
}

}  // namespace vekra

namespace {

using vekra::code_ok;
using vekra::kNoBadCode;
using vekra::zero_fill;
using vekra::SumCount;
using vekra::add_group_squares;
using vekra::add_group_sums_counts;
using vekra::fitted_from;
using vekra::weighted_sums;
using vekra::weighted_residuals;
using vekra::weighted_residuals_from;

}  // namespace

// ---------------------------------------------------------------------------
// Passes whose number of groups may be the largest code

namespace vekra {

int grouped_pass(const int* codes, int n, int K, double** slots, int count, const Caller& who,
                 GroupPass pass, void* state, int width) {
    if (K != kLargestCode) {
        for (int s = 0; s < count; ++s) {
            if (!slots[s]) {
                slots[s] = scratch_doubles(std::int64_t(K) * width);
                zero_fill(slots[s], std::int64_t(K) * width);
            }
        }
        const std::int64_t bad = pass(state, 0, K, slots);
        if (bad != kNoBadCode) bad_code(who, codes, n, bad, K);
        return K;
    }
    int cap = 0;
    K = 0;
    std::int64_t from = 0;
    for (;;) {
        const std::int64_t stop = pass(state, from, K, slots);
        if (stop == kNoBadCode) return K;
        const int c = codes[stop];
        if (c < 1) bad_code(who, codes, n, stop, kLargestCode);  // NA too
        // more groups than observations: a stray code (1e9 among two
        // observations) is refused before its per-group arrays are made
        if (c > n) too_many_groups(who, codes, n, stop);
        if (c > cap) {
            // (at least 64 groups, or n: a small call's slots stay small)
            const std::int64_t grown = std::min<std::int64_t>(
                INT_MAX, std::max<std::int64_t>({c, 2 * static_cast<std::int64_t>(cap),
                                                 std::min(64, n)}));
            for (int s = 0; s < count; ++s) {
                double* a = scratch_doubles(grown * width);
                if (K > 0)  // bits as they are (a count is an integer)
                    std::memcpy(a, slots[s], sizeof(double) * static_cast<size_t>(K) * width);
                zero_fill(a + std::int64_t(K) * width, (grown - K) * width);
                slots[s] = a;
            }
            cap = static_cast<int>(grown);
        }
        K = c;
        from = stop;
    }
}

}  // namespace vekra

namespace {

using vekra::Caller;
using vekra::kLargestCode;

// The state of a pass: the observations (and weights) with their codes.
struct Observations {
    const double* y;
    const double* w;
    const int* codes;
    int n;
};

inline std::int64_t resumed(std::int64_t from, std::int64_t stop) noexcept {
    return stop == kNoBadCode ? stop : from + stop;
}

std::int64_t sums_pass(void* state, std::int64_t from, int K,
                       double* const* slots) noexcept {
    const Observations& o = *static_cast<const Observations*>(state);
    return resumed(from, vekra::add_group_sums(o.y + from, o.codes + from,
                                               static_cast<int>(o.n - from), K, slots[0]));
}

std::int64_t squares_pass(void* state, std::int64_t from, int K,
                          double* const* slots) noexcept {
    const Observations& o = *static_cast<const Observations*>(state);
    return resumed(from, add_group_squares(o.y + from, o.codes + from,
                                           static_cast<int>(o.n - from), K, slots[0]));
}

std::int64_t sums_counts_pass(void* state, std::int64_t from, int K,
                              double* const* slots) noexcept {
    const Observations& o = *static_cast<const Observations*>(state);
    return resumed(from, add_group_sums_counts(o.y + from, o.codes + from,
                                               static_cast<int>(o.n - from), K,
                                               reinterpret_cast<SumCount*>(slots[0])));
}

// Counts: sums of ones.
std::int64_t counts_pass(void* state, std::int64_t from, int K,
                         double* const* slots) noexcept {
    const Observations& o = *static_cast<const Observations*>(state);
    double* counts = slots[0];
    for (std::int64_t i = from; i < o.n; ++i) {
        const int c = o.codes[i];
        if (!code_ok(c, K)) return i;
        counts[c - 1] += 1.0;
    }
    return kNoBadCode;
}

std::int64_t weighted_sums_pass(void* state, std::int64_t from, int K,
                                double* const* slots) noexcept {
    const Observations& o = *static_cast<const Observations*>(state);
    return resumed(from, weighted_sums(o.y + from, o.codes + from, static_cast<int>(o.n - from),
                                       K, o.w + from, slots[0], slots[1]));
}

// Group means into the result: the sums divided by the sizes given or, with
// none, by the counts of the same pass. Protected once, as pass_into_result.
SEXP group_means_result(const double* y, const int* codes, int n, int K, SEXP sizes,
                        const Caller& who) {
    Observations o{y, nullptr, codes, n};
    double* slots[2];
    if (sizes != R_NilValue) {
        if (K == kLargestCode) K = vekra::length_of(sizes, who.fn, "sizes");
        const int* ps = vekra::sizes_arg(sizes, K, who);
        SEXP result = vekra::pass_into_result(K, codes, n, slots, 1, who, sums_pass, &o);
        vekra::divide_by_sizes(slots[0], ps, K);
        return result;
    }
    slots[0] = nullptr;
    K = vekra::grouped_pass(codes, n, K, slots, 1, who, sums_counts_pass, &o, 2);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* means = REAL(result);
    const auto* groups = reinterpret_cast<const SumCount*>(slots[0]);
    for (int k = 0; k < K; ++k) means[k] = groups[k].sum / static_cast<double>(groups[k].count);
    return result;
}

// The observations of a routine of the R interface: y (its length n) and
// codes of length n.
Observations observations(SEXP y, const char* yname, SEXP codes, const Caller& who) {
    Observations o;
    o.n = vekra::length_of(y, who.fn, yname);
    o.y = vekra::real_arg(y, 0, who.fn, yname, nullptr);
    o.w = nullptr;
    o.codes = vekra::codes_arg(codes, o.n, who, "one group code per observation");
    return o;
}

// Wymean and Wymean_call: the same checks, kernel and result in the words
// of who (an entry point's codes are not a factor, nor checked as one).
SEXP inverse_variance_group_sums(SEXP y, SEXP codes, SEXP ngroups, SEXP variances,
                                 const Caller& who) {
    Observations o;
    if (who.entry) {
        o.n = vekra::length_of(y, who.fn, "y");
        o.y = vekra::real_arg(y, 0, who.fn, "y", nullptr);
        o.codes = vekra::int_arg(codes, o.n, who.fn, "codes", "one per element of 'y'");
    } else {
        o = observations(y, "y", codes, who);
    }
    const int K = vekra::count_scalar(ngroups, who.fn, "ngroups");
    const double* pv = vekra::real_arg(variances, K, who.fn, "variances", "one per group");
    const double* g = vekra::reciprocal_table(pv, K, 1.0);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = vekra::add_inverse_variance_sums(o.y, o.codes, o.n, K, g, r, nullptr);
    if (bad != kNoBadCode) vekra::bad_code(who, o.codes, o.n, bad, K);
    Rf_unprotect(1);
    return result;
}

}  // namespace

namespace vekra {

SEXP pass_into_result(int K, const int* codes, int n, double** slots, int count,
                      const Caller& who, GroupPass pass, void* state, int columns) {
    for (int s = 0; s < count; ++s) slots[s] = nullptr;
    if (K != kLargestCode) {
        if (columns > 0) check_cells(K, columns, who, "Y");
        SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
        slots[0] = REAL(result);
        zero_fill(slots[0], K);
        grouped_pass(codes, n, K, slots, count, who, pass, state);
        return result;
    }
    K = grouped_pass(codes, n, K, slots, count, who, pass, state);
    if (columns > 0) check_cells(K, columns, who, "Y");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    for (int k = 0; k < K; ++k) r[k] = slots[0][k];
    slots[0] = r;
    return result;
}

int count_groups(const int* codes, int n, int K, const Caller& who, double** counts) {
    Observations o{nullptr, nullptr, codes, n};
    *counts = nullptr;
    return grouped_pass(codes, n, K, counts, 1, who, counts_pass, &o);
}

SEXP group_sums_result(const double* w, const int* codes, int n, int K, const Caller& who,
                       int columns) {
    Observations o{w, nullptr, codes, n};
    double* slots[1];
    return pass_into_result(K, codes, n, slots, 1, who, sums_pass, &o, columns);
}

}  // namespace vekra

// ---------------------------------------------------------------------------
// .C entry points: group means (and residuals) with caller-supplied sizes.

// Group means of y: sum of the group's observations over its supplied size.
VEKRA_ENTRY void ymean(double* y, int* ngroups, int* codes, int* nobs, int* sizes,
                       double* means) {
    const int K = *ngroups;
    const int n = *nobs;
    zero_fill(means, K);
    const std::int64_t bad = vekra::add_group_sums(y, codes, n, K, means);
    if (bad != kNoBadCode) vekra::bad_code("ymean", "codes", codes, n, bad, K, nullptr);
    vekra::divide_by_sizes(means, sizes, K);
}

// Group means as ymean, and each observation's residual from its group mean.
VEKRA_ENTRY void ymean1(double* y, int* ngroups, int* codes, int* nobs, int* sizes,
                        double* means, double* residuals) {
    const int K = *ngroups;
    const int n = *nobs;
    zero_fill(means, K);
    const std::int64_t bad = vekra::add_group_sums(y, codes, n, K, means);
    if (bad != kNoBadCode) vekra::bad_code("ymean1", "codes", codes, n, bad, K, nullptr);
    vekra::divide_by_sizes(means, sizes, K);
    vekra::residuals_from(y, means, codes, n, K, residuals);  // codes already checked
}

// ---------------------------------------------------------------------------
// .Call entry points. Each returns a fresh real vector, protected once.

// Per-group sums of w.
VEKRA_ENTRY SEXP sumweight(SEXP w, SEXP codes, SEXP ngroups) {
    const char* fn = "sumweight";
    const int n = vekra::length_of(w, fn, "w");
    const double* pw = vekra::real_arg(w, 0, fn, "w", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'w'");
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = vekra::add_group_sums(pw, pc, n, K, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

// Per-group sums of squares of w.
VEKRA_ENTRY SEXP w2(SEXP w, SEXP codes, SEXP ngroups) {
    const char* fn = "w2";
    const int n = vekra::length_of(w, fn, "w");
    const double* pw = vekra::real_arg(w, 0, fn, "w", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'w'");
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = add_group_squares(pw, pc, n, K, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

// Per-group sums of y_i / v_k (guarded reciprocal, default 1).
VEKRA_ENTRY SEXP Wymean(SEXP y, SEXP codes, SEXP ngroups, SEXP variances) {
    vekra::Caller who;
    snprintf(who.fn, sizeof who.fn, "Wymean");
    who.codes = "codes";
    who.K_from = nullptr;
    who.entry = true;
    return inverse_variance_group_sums(y, codes, ngroups, variances, who);
}

// Shared by Yresid, resid and fittedvalue: y (or e) of length n, group values
// b whose length bounds the codes. Assigning every element outright gives the
// same result as zero-filling it first.
static SEXP per_observation(const char* fn, const char* yname, SEXP y, SEXP b, SEXP codes,
                            bool fitted) {
    const int n = vekra::length_of(y, fn, yname);
    const double* py = vekra::real_arg(y, 0, fn, yname, nullptr);
    const double* pb = vekra::real_arg(b, 0, fn, "b", nullptr);
    const int K = vekra::length_of(b, fn, "b");
    const int* pc = vekra::int_arg(codes, n, fn, "codes", fitted ? "one per element of 'e'"
                                                                  : "one per element of 'y'");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    double* r = REAL(result);
    const std::int64_t bad = fitted ? fitted_from(py, pb, pc, n, K, r)
                                    : vekra::residuals_from(py, pb, pc, n, K, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, " (the length of 'b')");
    Rf_unprotect(1);
    return result;
}

// Residuals y_i - b_{c_i}.
VEKRA_ENTRY SEXP Yresid(SEXP y, SEXP b, SEXP codes) {
    return per_observation("Yresid", "y", y, b, codes, false);
}

// Residuals y_i - b_{c_i}, with the codes second.
VEKRA_ENTRY SEXP resid(SEXP y, SEXP codes, SEXP b) {
    return per_observation("resid", "y", y, b, codes, false);
}

// Fitted values b_{c_i} + e_i.
VEKRA_ENTRY SEXP fittedvalue(SEXP e, SEXP b, SEXP codes) {
    return per_observation("fittedvalue", "e", e, b, codes, true);
}

// Weighted residuals sqrt(w_i) (y_i - weighted group mean); protects 3.
VEKRA_ENTRY SEXP Wyresid(SEXP y, SEXP codes, SEXP ngroups, SEXP w) {
    const char* fn = "Wyresid";
    const int n = vekra::length_of(y, fn, "y");
    const double* py = vekra::real_arg(y, 0, fn, "y", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'y'");
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    const double* pw = vekra::real_arg(w, n, fn, "w", "one weight per element of 'y'");
    SEXP A = Rf_protect(Rf_allocVector(REALSXP, K));
    SEXP B = Rf_protect(Rf_allocVector(REALSXP, K));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    zero_fill(REAL(A), K);
    zero_fill(REAL(B), K);
    const std::int64_t bad = weighted_residuals(py, pc, n, K, pw, REAL(A), REAL(B), REAL(result));
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, nullptr);
    Rf_unprotect(3);
    return result;
}

// ---------------------------------------------------------------------------
// Routines of the R interface. Each takes, after its data, `caller`: the R
// function's name and the name of its group codes (and of the argument whose
// length gave the number of groups), in whose words it reports what R left
// to it: the codes, checked in the pass that reads them, and the sizes.
// ngroups NULL makes the number of groups the largest code.

// Group sums of x; protects 1.
VEKRA_ENTRY SEXP sumweight_call(SEXP x, SEXP codes, SEXP ngroups, SEXP caller) {
    Caller who = vekra::caller_arg(caller, "sumweight_call");
    const Observations o = observations(x, "x", codes, who);
    const int K = vekra::groups_arg(ngroups, codes, who);
    SEXP result = vekra::group_sums_result(o.y, o.codes, o.n, K, who);
    vekra::set_names(result, vekra::group_levels(codes, ngroups));
    Rf_unprotect(1);
    return result;
}

// Group sums of squares of x; protects 1.
VEKRA_ENTRY SEXP w2_call(SEXP x, SEXP codes, SEXP ngroups, SEXP caller) {
    Caller who = vekra::caller_arg(caller, "w2_call");
    Observations o = observations(x, "x", codes, who);
    const int K = vekra::groups_arg(ngroups, codes, who);
    double* slots[1];
    SEXP result = vekra::pass_into_result(K, o.codes, o.n, slots, 1, who, squares_pass, &o);
    vekra::set_names(result, vekra::group_levels(codes, ngroups));
    Rf_unprotect(1);
    return result;
}

// Group sums of y_i / v_k (guarded reciprocal, default 1) for K = ngroups;
// protects 1.
VEKRA_ENTRY SEXP Wymean_call(SEXP y, SEXP codes, SEXP ngroups, SEXP variances, SEXP caller) {
    return inverse_variance_group_sums(y, codes, ngroups, variances,
                                       vekra::caller_arg(caller, "Wymean_call"));
}

// Group means: sums over the sizes given or, for sizes NULL, over the
// numbers of observations, counted in the same pass; protects 1.
VEKRA_ENTRY SEXP ymean_call(SEXP y, SEXP codes, SEXP ngroups, SEXP sizes, SEXP caller) {
    Caller who = vekra::caller_arg(caller, "ymean_call");
    const Observations o = observations(y, "y", codes, who);
    const int K = vekra::groups_arg(ngroups, codes, who);
    SEXP means = group_means_result(o.y, o.codes, o.n, K, sizes, who);
    vekra::set_names(means, vekra::group_levels(codes, ngroups));
    Rf_unprotect(1);
    return means;
}

// list(means as ymean_call, residuals y_i - mean); protects 3.
VEKRA_ENTRY SEXP ymean1_call(SEXP y, SEXP codes, SEXP ngroups, SEXP sizes, SEXP caller) {
    Caller who = vekra::caller_arg(caller, "ymean1_call");
    const Observations o = observations(y, "y", codes, who);
    const int K = vekra::groups_arg(ngroups, codes, who);
    SEXP means = group_means_result(o.y, o.codes, o.n, K, sizes, who);
    vekra::set_names(means, vekra::group_levels(codes, ngroups));
    SEXP residuals = Rf_protect(Rf_allocVector(REALSXP, o.n));
    vekra::residuals_from(o.y, REAL(means), o.codes, o.n, Rf_length(means), REAL(residuals));
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, means);
    SET_VECTOR_ELT(result, 1, residuals);
    Rf_unprotect(3);
    return result;
}

// Residuals y_i - values[c_i] (K = length(values)); protects 1.
VEKRA_ENTRY SEXP resid_call(SEXP y, SEXP codes, SEXP values, SEXP caller) {
    const Caller who = vekra::caller_arg(caller, "resid_call");
    const Observations o = observations(y, "y", codes, who);
    const double* pb = vekra::real_arg(values, 0, who.fn, "values", nullptr);
    const int K = vekra::length_of(values, who.fn, "values");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, o.n));
    const std::int64_t bad = vekra::residuals_from(o.y, pb, o.codes, o.n, K, REAL(result));
    if (bad != kNoBadCode) vekra::bad_code(who, o.codes, o.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// Fitted values values[c_i] + base_i (K = length(values)); protects 1.
VEKRA_ENTRY SEXP fittedvalue_call(SEXP base, SEXP values, SEXP codes, SEXP caller) {
    const Caller who = vekra::caller_arg(caller, "fittedvalue_call");
    const Observations o = observations(base, "base", codes, who);
    const double* pb = vekra::real_arg(values, 0, who.fn, "values", nullptr);
    const int K = vekra::length_of(values, who.fn, "values");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, o.n));
    const std::int64_t bad = fitted_from(o.y, pb, o.codes, o.n, K, REAL(result));
    if (bad != kNoBadCode) vekra::bad_code(who, o.codes, o.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// Weighted residuals as Wyresid, the group sums in scratch; protects 1.
VEKRA_ENTRY SEXP Wyresid_call(SEXP y, SEXP codes, SEXP ngroups, SEXP w, SEXP caller) {
    Caller who = vekra::caller_arg(caller, "Wyresid_call");
    Observations o = observations(y, "y", codes, who);
    const int K = vekra::groups_arg(ngroups, codes, who);
    o.w = vekra::real_arg(w, o.n, who.fn, "w", "one weight per observation");
    double* AB[2] = {nullptr, nullptr};
    vekra::grouped_pass(o.codes, o.n, K, AB, 2, who, weighted_sums_pass, &o);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, o.n));
    weighted_residuals_from(o.y, o.codes, o.n, o.w, AB[0], AB[1], REAL(result));
    Rf_unprotect(1);
    return result;
}
