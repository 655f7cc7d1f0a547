// Sum-to-zero group effects of one response vector, and the column-block
// means, residuals and effects: the entry points and the R interface's
// routines, which check, allocate and run the kernels of effect-kernels.cpp.
// Group 1's effect is always minus the sum of the effects of groups 2..K, so
// the K effects add up to zero.
#include "vekra.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

using vekra::add_group_rss;
using vekra::add_row_group_rss;
using vekra::add_row_group_sums;
using vekra::balanced_columns;
using vekra::balanced_effects;
using vekra::balanced_from_sums;
using vekra::balanced_sums;
using vekra::divide_cells;
using vekra::inverse_variance_effects;
using vekra::inverse_variance_effects_block;
using vekra::kNoBadCode;
using vekra::means_columns;
using vekra::offset;
using vekra::residual_columns;
using vekra::total_weight;
using vekra::weighted_means_columns;

// ---------------------------------------------------------------------------
// Threads over the columns of a block (or the features of a block in rows).
// Every column's accumulators are its own, so splitting the columns changes
// no bits. A block of fewer than 2 kColumnGrain elements stays on the calling
// thread. The columns go in rounds of about kRoundElements per thread, each
// round split into one contiguous range per thread, which first touches its
// part of the fresh results; between rounds the main thread checks for a
// user interrupt (R's API is never called from a worker).
constexpr std::int64_t kColumnGrain = 1 << 18;
constexpr std::int64_t kRoundElements = 1 << 22;

// Threads for p columns of `rows` elements each.
int column_threads(int requested, int p, int rows) noexcept {
    const int t = vekra::thread_count(requested, static_cast<std::int64_t>(p) * rows, kColumnGrain);
    return t < p ? t : (p > 0 ? p : 1);
}

// Columns per thread and round.
int columns_per_round(int rows) noexcept {
    const std::int64_t per = kRoundElements / (rows > 0 ? rows : 1);
    return per > 1 ? static_cast<int>(std::min<std::int64_t>(per, INT_MAX)) : 1;
}

// Runs body(j0, j1, thread) on every column range, through for_chunks():
// rounds of columns_per_round(rows) columns per thread, each round cut into
// one contiguous range per thread, interruptible between rounds (never for
// an entry point, which passes one thread and interruptible = false).
// Returns the position of the first invalid code that a body reported (the
// codes are shared by all columns, so every range stops at the same one),
// or kNoBadCode.
template <class Body>
std::int64_t by_columns(int p, int rows, int threads, bool interruptible, Body&& body) {
    const std::int64_t round =
        interruptible ? static_cast<std::int64_t>(columns_per_round(rows)) * threads : p;
    return vekra::for_chunks(p, round, threads, interruptible,
                             [&](std::int64_t first, std::int64_t last, int rank, int size) {
                                 std::int64_t a, b;
                                 vekra::part_of(first, last, rank, size, &a, &b);
                                 return a < b ? body(static_cast<int>(a), static_cast<int>(b), rank)
                                              : kNoBadCode;
                             });
}

// The balanced design has K m observations, a 32-bit count.
constexpr const char* kPerGroupTimesK = "'per_group' times ngroups";
constexpr const char* kFitObservations = "the number of observations must fit in an integer";

}  // namespace

// ---------------------------------------------------------------------------
// .Call entry points: one response vector, a fresh result of length K,
// protected once.

// Balanced sum-to-zero effects: group sums over m less the total over K m.
VEKRA_ENTRY SEXP Anovamean(SEXP y, SEXP codes, SEXP ngroups, SEXP per_group) {
    const char* fn = "Anovamean";
    const int n = vekra::length_of(y, fn, "y");
    const double* py = vekra::real_arg(y, 0, fn, "y", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'y'");
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    vekra::need_groups(K, 1, fn, "ngroups");
    const int m = vekra::int_scalar(per_group, fn, "per_group");
    const int Km = K >= 2 ? vekra::checked_mul(K, m, fn, kPerGroupTimesK, kFitObservations) : 0;
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    vekra::zero_fill(r, K);
    const std::int64_t bad = balanced_effects(py, pc, n, K, m, Km, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

namespace {

// UAnovamean and UAnovamean_call: the same checks, kernel and result; only
// the words of the messages (and the check of a factor's levels) differ.
// For the R interface, ngroups NULL takes K from a factor's levels or from
// the length of `variances`, which must then hold one variance per group,
// and the effects are named by the levels.
SEXP precision_effects(SEXP y, SEXP variances, SEXP ngroups, SEXP codes, vekra::Caller& who) {
    const int n = vekra::length_of(y, who.fn, "y");
    const double* py = vekra::real_arg(y, 0, who.fn, "y", nullptr);
    const int* pc = nullptr;
    const double* pv = nullptr;
    int K = 0;
    if (who.entry) {
        K = vekra::count_scalar(ngroups, who.fn, "ngroups");
        vekra::need_groups(K, 1, who.fn, "ngroups");
        pv = vekra::real_arg(variances, K, who.fn, "variances", "one per group");
        pc = vekra::int_arg(codes, n, who.fn, "codes", "one per element of 'y'");
    } else {
        // in the order of the R function's checks
        pc = vekra::codes_arg(codes, n, who, "one group code per observation", false);
        K = vekra::groups_arg(ngroups, codes, who);
        if (K == vekra::kLargestCode) K = vekra::length_of(variances, who.fn, "variances");
        vekra::need_groups(K, 1, who.fn, "ngroups");
        pv = vekra::per_group_arg(variances, K, who.fn, "variances");
        vekra::check_levels(codes, who);
    }
    const double* g = vekra::reciprocal_table(pv, K, 0.0);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    vekra::zero_fill(r, K);
    const std::int64_t bad = inverse_variance_effects(py, pc, n, K, pv, g, total_weight(g, K), r);
    if (bad != kNoBadCode) vekra::bad_code(who, pc, n, bad, K);
    if (!who.entry) vekra::set_names(result, vekra::group_levels(codes, ngroups));
    Rf_unprotect(1);
    return result;
}

}  // namespace

// Precision-weighted sum-to-zero effects.
VEKRA_ENTRY SEXP UAnovamean(SEXP y, SEXP variances, SEXP ngroups, SEXP codes) {
    vekra::Caller who;
    snprintf(who.fn, sizeof who.fn, "UAnovamean");
    who.codes = "codes";
    who.K_from = nullptr;
    who.entry = true;
    return precision_effects(y, variances, ngroups, codes, who);
}

// ---------------------------------------------------------------------------
// Column blocks: an n x p response block Y, one code per row, a K x p group
// matrix. The .C routines write only their output arrays.

// Group means with supplied sizes, and the residual block.
VEKRA_ENTRY void bmean(double* Y, int* nrows, int* ncols, int* codes, int* sizes, int* ngroups,
                       double* means, double* residuals) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    const std::int64_t bad = by_columns(p, n, 1, false, [&](int j0, int j1, int) {
        return means_columns(Y, n, codes, K, sizes, nullptr, j0, j1, means, residuals);
    });
    if (bad != kNoBadCode) vekra::bad_code("bmean", "codes", codes, n, bad, K, nullptr);
}

// Weighted group means with one weight per row, the weight sums, and the
// residual block scaled by the square roots of the weights.
VEKRA_ENTRY void Wbmean(double* Y, int* nrows, int* ncols, int* codes, double* w, int* ngroups,
                        double* weightsums, double* means, double* residuals) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    vekra::zero_fill(weightsums, K);
    const std::int64_t bad = vekra::add_group_sums(w, codes, n, K, weightsums);
    if (bad != kNoBadCode) vekra::bad_code("Wbmean", "codes", codes, n, bad, K, nullptr);
    if (p < 1) return;
    double* root = vekra::scratch_doubles(n);  // sqrt(w_i), once per row
    for (int i = 0; i < n; ++i) root[i] = std::sqrt(w[i]);
    by_columns(p, n, 1, false, [&](int j0, int j1, int) {
        weighted_means_columns(Y, n, codes, K, w, weightsums, root, j0, j1, means, residuals);
        return kNoBadCode;
    });
}

// Residual block Y - B[c_i, j] from a group matrix B with its own row count.
VEKRA_ENTRY SEXP Bresid(SEXP Y, SEXP B, SEXP codes) {
    const char* fn = "Bresid";
    int n, p, G, B_cols;
    vekra::real_matrix_dims(Y, fn, "Y", &n, &p);
    vekra::real_matrix_dims(B, fn, "B", &G, &B_cols);
    if (B_cols < p) {
        Rf_error("%s: 'B' has %d columns; at least one column per column of 'Y' (%d) is expected",
                 fn, B_cols, p);
    }
    const int* pc = vekra::int_arg(codes, p > 0 ? n : 0, fn, "codes", "one per row of 'Y'");
    const double* py = REAL_RO(Y);
    const double* pb = REAL_RO(B);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, n, p));
    double* r = REAL(result);
    const std::int64_t bad = by_columns(p, n, 1, false, [&](int j0, int j1, int) {
        return residual_columns(py, n, pc, pb, G, j0, j1, r);
    });
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, G, " (the rows of 'B')");
    Rf_unprotect(1);
    return result;
}

// Balanced effects column by column, and the residuals from the effects.
VEKRA_ENTRY void Anovabmean(double* Y, int* nrows, int* ncols, int* codes, int* ngroups,
                            int* per_group, double* effects, double* residuals) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    if (p < 1) return;
    vekra::need_groups(K, 1, "Anovabmean", "ngroups");
    const int Km =
        K >= 2 ? vekra::checked_mul(K, *per_group, "Anovabmean", kPerGroupTimesK, kFitObservations)
               : 0;
    const double M = K >= 2 ? static_cast<double>(*per_group) : 0.0;
    const std::int64_t bad = by_columns(p, n, 1, false, [&](int j0, int j1, int) {
        return balanced_columns(Y, n, codes, K, M, Km, j0, j1, effects, residuals);
    });
    if (bad != kNoBadCode) vekra::bad_code("Anovabmean", "codes", codes, n, bad, K, nullptr);
}

// Precision-weighted effects column by column, one variance per group.
VEKRA_ENTRY void UAnovabmean(double* Y, int* nrows, int* ncols, int* codes, int* ngroups,
                             double* variances, double* effects) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    if (p < 1) return;
    vekra::need_groups(K, 1, "UAnovabmean", "ngroups");
    const double* g = vekra::reciprocal_table(variances, K, 0.0);  // once for all columns
    const std::int64_t bad =
        inverse_variance_effects_block(Y, n, p, codes, K, variances, g, total_weight(g, K), effects);
    if (bad != kNoBadCode) vekra::bad_code("UAnovabmean", "codes", codes, n, bad, K, nullptr);
}

// ---------------------------------------------------------------------------
// Routines of the R interface. After their data they take `caller` (the R
// function's name and the name of its codes, as in groups.cpp) and, for the
// blocks, the number of threads last. They read their inputs in place and
// allocate each result once; the codes, the sizes and the balance of the
// design are checked in the passes that read them, in the caller's words.

namespace {

using vekra::Caller;
using vekra::kLargestCode;

// The state of the balanced pass: the observations and the running total.
struct Balanced {
    const double* y;
    const int* codes;
    int n;
    double S;
};

template <bool kCount>
std::int64_t balanced_pass(void* state, std::int64_t from, int K,
                           double* const* slots) noexcept {
    Balanced& b = *static_cast<Balanced*>(state);
    const std::int64_t stop = balanced_sums<kCount>(b.y + from, b.codes + from,
                                                    static_cast<int>(b.n - from), K, slots[0],
                                                    &b.S, kCount ? slots[1] : nullptr);
    return stop == kNoBadCode ? stop : from + stop;
}

// The common group size of a balanced design, from counts (whole doubles).
int common_size(const double* counts, int K, const Caller& who) {
    for (int k = 1; k < K; ++k) {
        if (counts[k] != counts[0]) {
            Rf_error("%s: 'per_group' is missing and the groups differ in size; give the number "
                     "of observations per group of the balanced design", who.fn);
        }
    }
    return K > 0 ? static_cast<int>(counts[0]) : 0;
}

// The number of observations per group: per_group, or the common size.
// M and D as the balanced kernels take them (both 0 for one group).
struct BalancedDesign {
    double M;
    double D;
};

BalancedDesign balanced_design(int K, int m, const Caller& who) {
    if (K < 2) return BalancedDesign{0.0, 0.0};
    const int Km = vekra::checked_mul(K, m, who.fn, kPerGroupTimesK, kFitObservations);
    return BalancedDesign{static_cast<double>(m), static_cast<double>(Km)};
}

// A response block Y (n x p) and its codes, one per row.
struct Block {
    const double* Y;
    const int* codes;
    int n;
    int p;
};

Block block_arg(SEXP Y, SEXP codes, const Caller& who) {
    Block b;
    vekra::real_matrix_dims(Y, who.fn, "Y", &b.n, &b.p);
    b.Y = REAL_RO(Y);
    b.codes = vekra::codes_arg(codes, b.n, who, "one group code per observation");
    return b;
}

// A block of features in rows: F is p x n, one code per column (sample).
Block rows_arg(SEXP F, SEXP codes, const Caller& who) {
    Block b;
    vekra::real_matrix_dims(F, who.fn, "Y", &b.p, &b.n);
    b.Y = REAL_RO(F);
    b.codes = vekra::codes_arg(codes, b.n, who, "one group code per column of 'Y'");
    return b;
}

// A K x p group matrix for a block of p columns.
const double* group_matrix_arg(SEXP M, int p, const char* fn, const char* arg, int* K) {
    int cols = 0;
    vekra::real_matrix_dims(M, fn, arg, K, &cols);
    if (cols != p) {
        Rf_error("%s: '%s' has %d columns; one per column of the block (%d) is expected", fn, arg,
                 cols, p);
    }
    return REAL_RO(M);
}

// The column kernels check the codes as they read them; a block without
// columns reads none, so its codes are checked here.
void check_codes_without_columns(const Block& b, int K, const Caller& who) {
    if (b.p > 0) return;
    for (int i = 0; i < b.n; ++i) {
        if (!vekra::code_ok(b.codes[i], K)) vekra::bad_code(who, b.codes, b.n, i, K);
    }
}

// A double block as block_means() reads it (as_real_matrix()): a matrix, or
// a vector as one column whose names name its rows; *dimnames gets the
// dimnames of the residual block. In that function's words; a factor's
// levels are left to check_levels().
Block function_block_arg(SEXP Y, SEXP codes, const Caller& who, SEXP* dimnames) {
    const R_xlen_t len = Rf_xlength(Y);
    if (len > INT_MAX) {
        Rf_error("%s: 'Y' has %.0f elements; at most 2147483647 (2^31 - 1) are supported", who.fn,
                 static_cast<double>(len));
    }
    SEXP dim = Rf_getAttrib(Y, R_DimSymbol);
    if (dim != R_NilValue && Rf_length(dim) != 2) {
        Rf_error("%s: 'Y' has %d dimensions; a matrix is expected", who.fn, Rf_length(dim));
    }
    Block b;
    if (dim == R_NilValue) {
        b.n = static_cast<int>(len);
        b.p = 1;
        *dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));  // list(names(Y), NULL), as matrix() makes it
        SET_VECTOR_ELT(*dimnames, 0, Rf_getAttrib(Y, R_NamesSymbol));
        Rf_unprotect(1);  // the caller protects it before it allocates
    } else {
        vekra::real_matrix_dims(Y, who.fn, "Y", &b.n, &b.p);
        *dimnames = Rf_getAttrib(Y, R_DimNamesSymbol);
    }
    b.Y = REAL_RO(Y);
    b.codes = vekra::codes_arg(codes, b.n, who, "one group code per observation", false);
    return b;
}

// Group sizes for the block means: given, or counted in one pass over the
// codes, which also checks them (and finds K when it is the largest code).
struct Sizes {
    const int* given;
    const double* counted;
    int K;
};

Sizes block_sizes(SEXP sizes, const Block& b, int K, const Caller& who) {
    Sizes s{nullptr, nullptr, K};
    if (sizes != R_NilValue) {
        if (K == kLargestCode) s.K = vekra::length_of(sizes, who.fn, "sizes");
        s.given = vekra::sizes_arg(sizes, s.K, who);
    } else {
        double* counts = nullptr;
        s.K = vekra::count_groups(b.codes, b.n, K, who, &counts);
        s.counted = counts;
    }
    return s;
}

// The threads of an R function's call that passes threads = NULL: for a
// block too small to split, one thread, when the option vekra.threads is
// unset or a whole number >= 1; otherwise R's threads_in_use(), which also
// refuses any other option as every routine does.
int function_threads(std::int64_t work) {
    if (work < 2 * kColumnGrain) {
        SEXP option = Rf_GetOption1(Rf_install("vekra.threads"));
        if (option == R_NilValue) return 1;
        const int type = TYPEOF(option);
        if ((type == REALSXP || type == INTSXP) && !OBJECT(option) && XLENGTH(option) == 1) {
            const double v = type == REALSXP ? REAL_RO(option)[0]
                             : INTEGER_RO(option)[0] == NA_INTEGER ? NA_REAL : INTEGER_RO(option)[0];
            if (std::isfinite(v) && v >= 1.0 && v == std::trunc(v)) return 1;
        }
    }
    SEXP ns = Rf_protect(R_FindNamespace(Rf_mkString("vekra")));
    SEXP call = Rf_protect(Rf_lang1(Rf_install("threads_in_use")));
    const int n = vekra::int_scalar(Rf_eval(call, ns), "block_means", "threads");
    Rf_unprotect(2);
    return n;
}

// dimnames(M) <- list(levels, colnames), the column names from the block's
// dimnames dn, as R sets them on a group matrix (a list of two NULLs too).
void name_block(SEXP M, SEXP levels, SEXP dn) {
    SEXP cols = dn == R_NilValue ? R_NilValue : VECTOR_ELT(dn, 1);
    Rf_protect(levels);
    SEXP both = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(both, 0, levels);
    SET_VECTOR_ELT(both, 1, cols);
    Rf_dimnamesgets(M, both);
    Rf_unprotect(2);
}

SEXP list2(SEXP a, SEXP b) {
    SEXP out = Rf_allocVector(VECSXP, 2);
    SET_VECTOR_ELT(out, 0, a);
    SET_VECTOR_ELT(out, 1, b);
    return out;
}

}  // namespace

// Balanced effects as Anovamean; per_group NULL takes the common group size,
// counted in the pass of the sums; protects 1.
VEKRA_ENTRY SEXP Anovamean_call(SEXP y, SEXP codes, SEXP ngroups, SEXP per_group, SEXP caller) {
    Caller who = vekra::caller_arg(caller, "Anovamean_call");
    const int n = vekra::length_of(y, who.fn, "y");
    Balanced state{vekra::real_arg(y, 0, who.fn, "y", nullptr),
                   vekra::codes_arg(codes, n, who, "one group code per observation"),
                   n, 0.0};
    int K = vekra::groups_arg(ngroups, codes, who);
    if (K != kLargestCode) vekra::need_groups(K, 1, who.fn, "ngroups");
    const bool counted = per_group == R_NilValue;
    const int given = counted ? 0 : vekra::int_scalar(per_group, who.fn, "per_group");
    double* slots[2];
    SEXP result = counted ? vekra::pass_into_result(K, state.codes, n, slots, 2, who,
                                                    balanced_pass<true>, &state)
                          : vekra::pass_into_result(K, state.codes, n, slots, 1, who,
                                                    balanced_pass<false>, &state);
    K = Rf_length(result);
    vekra::need_groups(K, 1, who.fn, "ngroups");
    const BalancedDesign d = balanced_design(K, counted ? common_size(slots[1], K, who) : given, who);
    balanced_from_sums(K, d.M, d.D, state.S, slots[0]);
    vekra::set_names(result, vekra::group_levels(codes, ngroups));
    Rf_unprotect(1);
    return result;
}

// Precision-weighted effects as UAnovamean; protects 1.
VEKRA_ENTRY SEXP UAnovamean_call(SEXP y, SEXP variances, SEXP ngroups, SEXP codes, SEXP caller) {
    vekra::Caller who = vekra::caller_arg(caller, "UAnovamean_call");
    return precision_effects(y, variances, ngroups, codes, who);
}

// list(group means as bmean, residual block or NULL): sizes NULL counts them,
// residuals = FALSE leaves the residual block out. ngroups NULL reads and
// names them as block_means() (threads NULL: its thread count, read here);
// protects 4.
VEKRA_ENTRY SEXP bmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP sizes, SEXP residuals,
                            SEXP caller, SEXP threads) {
    Caller who = vekra::caller_arg(caller, "bmean_call");
    // for ngroups NULL, as block_means() would have checked and named them
    const bool named = ngroups == R_NilValue;
    SEXP dimnames = R_NilValue;
    const Block b = named ? function_block_arg(Y, codes, who, &dimnames) : block_arg(Y, codes, who);
    Rf_protect(dimnames);
    const int K0 = vekra::groups_arg(ngroups, codes, who);
    const bool with_residuals = vekra::flag_arg(residuals, who, "residuals");
    const int T = column_threads(named && threads == R_NilValue
                                     ? function_threads(static_cast<std::int64_t>(b.p) * b.n)
                                     : vekra::threads_arg(threads, who.fn),
                                 b.p, b.n);
    if (named) vekra::check_levels(codes, who);
    const Sizes s = block_sizes(sizes, b, K0, who);
    const int K = s.K;
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    SEXP means = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    SEXP res = Rf_protect(with_residuals ? Rf_allocMatrix(REALSXP, b.n, b.p) : R_NilValue);
    double* pm = REAL(means);
    double* pr = with_residuals ? REAL(res) : nullptr;
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int j0, int j1, int) {
        return means_columns(b.Y, b.n, b.codes, K, s.given, s.counted, j0, j1, pm, pr);
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    if (!named) {
        SEXP result = Rf_protect(list2(means, res));
        Rf_unprotect(4);
        return result;
    }
    // as block_means() returns them: named, the residuals left out
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, with_residuals ? 2 : 1));
    SEXP names = Rf_allocVector(STRSXP, with_residuals ? 2 : 1);
    Rf_setAttrib(result, R_NamesSymbol, names);
    SET_STRING_ELT(names, 0, Rf_mkChar("means"));
    SET_VECTOR_ELT(result, 0, means);
    name_block(means, vekra::group_levels(codes, ngroups), dimnames);
    if (with_residuals) {
        SET_STRING_ELT(names, 1, Rf_mkChar("residuals"));
        SET_VECTOR_ELT(result, 1, res);
        if (dimnames != R_NilValue) Rf_setAttrib(res, R_DimNamesSymbol, dimnames);
    }
    Rf_unprotect(4);
    return result;
}

// list(weight sums, weighted means, weighted residuals) as Wbmean; protects 4.
VEKRA_ENTRY SEXP Wbmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP w, SEXP caller,
                             SEXP threads) {
    Caller who = vekra::caller_arg(caller, "Wbmean_call");
    const Block b = block_arg(Y, codes, who);
    const int K0 = vekra::groups_arg(ngroups, codes, who);
    const double* pw = vekra::real_arg(w, b.n, who.fn, "w", "one weight per row of 'Y'");
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    // checks the codes, and K x p before anything is allocated
    SEXP sums = vekra::group_sums_result(pw, b.codes, b.n, K0, who, b.p);
    const int K = Rf_length(sums);
    const double* ws = REAL_RO(sums);
    double* root = vekra::scratch_doubles(b.p > 0 ? b.n : 0);  // sqrt(w_i), once per row
    SEXP means = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    SEXP res = Rf_protect(Rf_allocMatrix(REALSXP, b.n, b.p));
    double* pm = REAL(means);
    double* pr = REAL(res);
    if (b.p > 0) {
        vekra::for_chunks(b.n, b.n, T, false, [&](std::int64_t first, std::int64_t last, int rank,
                                                  int size) noexcept {
            std::int64_t a, e;
            vekra::part_of(first, last, rank, size, &a, &e);
            for (std::int64_t i = a; i < e; ++i) root[i] = std::sqrt(pw[i]);
            return kNoBadCode;
        });
    }
    by_columns(b.p, b.n, T, true, [&](int j0, int j1, int) {  // codes checked
        weighted_means_columns(b.Y, b.n, b.codes, K, pw, ws, root, j0, j1, pm, pr);
        return kNoBadCode;
    });
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(result, 0, sums);
    SET_VECTOR_ELT(result, 1, means);
    SET_VECTOR_ELT(result, 2, res);
    Rf_unprotect(4);
    return result;
}

// Residual block Y - values[c_i, j] as Bresid (K = nrow(values)); protects 1.
VEKRA_ENTRY SEXP Bresid_call(SEXP Y, SEXP values, SEXP codes, SEXP caller, SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "Bresid_call");
    const Block b = block_arg(Y, codes, who);
    int K = 0;
    const double* pb = group_matrix_arg(values, b.p, who.fn, "values", &K);
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    check_codes_without_columns(b, K, who);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, b.n, b.p));
    double* r = REAL(result);
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int j0, int j1, int) {
        return residual_columns(b.Y, b.n, b.codes, pb, K, j0, j1, r);
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// list(balanced effects, residuals) as Anovabmean; per_group NULL takes the
// common group size, counted in a pass over the codes; protects 3.
VEKRA_ENTRY SEXP Anovabmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP per_group, SEXP caller,
                                 SEXP threads) {
    Caller who = vekra::caller_arg(caller, "Anovabmean_call");
    const Block b = block_arg(Y, codes, who);
    int K = vekra::groups_arg(ngroups, codes, who);
    if (K != kLargestCode) vekra::need_groups(K, 1, who.fn, "ngroups");
    const bool counted = per_group == R_NilValue;
    int m = counted ? 0 : vekra::int_scalar(per_group, who.fn, "per_group");
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    if (counted || K == kLargestCode) {
        double* counts = nullptr;
        K = vekra::count_groups(b.codes, b.n, K, who, &counts);
        vekra::need_groups(K, 1, who.fn, "ngroups");
        if (counted) m = common_size(counts, K, who);
    }
    const BalancedDesign d = balanced_design(K, m, who);
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    SEXP effects = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    SEXP res = Rf_protect(Rf_allocMatrix(REALSXP, b.n, b.p));
    double* pe = REAL(effects);
    double* pr = REAL(res);
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int j0, int j1, int) {
        return balanced_columns(b.Y, b.n, b.codes, K, d.M, d.D, j0, j1, pe, pr);
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    SEXP result = Rf_protect(list2(effects, res));
    Rf_unprotect(3);
    return result;
}

// Precision-weighted effects of every column as UAnovabmean; protects 1.
VEKRA_ENTRY SEXP UAnovabmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP variances, SEXP caller,
                                  SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "UAnovabmean_call");
    const Block b = block_arg(Y, codes, who);
    const int K = vekra::count_scalar(ngroups, who.fn, "ngroups");
    vekra::need_groups(K, 1, who.fn, "ngroups");
    const double* pv = vekra::real_arg(variances, K, who.fn, "variances", "one per group");
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    const double* g = vekra::reciprocal_table(pv, K, 0.0);
    const double W = total_weight(g, K);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    double* pe = REAL(result);
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int j0, int j1, int) {
        return inverse_variance_effects_block(b.Y + offset(j0, b.n), b.n, j1 - j0, b.codes, K, pv, g, W,
                                      pe + offset(j0, K));
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// ---------------------------------------------------------------------------
// Many responses: the pieces of a one-way fit of every column (or row) of a
// matrix, each column's numbers those of the single-vector routines.

// Group sums of squares about the group means, K x p: cell (k, j) is the
// ascending sum of (Y[i, j] - means[k, j])^2 over the rows of group k, the
// bits of w2 on the residuals of resid (K = nrow(means)); protects 1.
VEKRA_ENTRY SEXP block_rss_call(SEXP Y, SEXP codes, SEXP means, SEXP caller, SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "block_rss_call");
    const Block b = block_arg(Y, codes, who);
    int K = 0;
    const double* pm = group_matrix_arg(means, b.p, who.fn, "means", &K);
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    check_codes_without_columns(b, K, who);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    double* r = REAL(result);
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int j0, int j1, int) {
        for (int j = j0; j < j1; ++j) {
            double* cells = r + offset(j, K);
            vekra::zero_fill(cells, K);
            const std::int64_t stop =
                add_group_rss(b.Y + offset(j, b.n), b.codes, b.n, K, pm + offset(j, K), cells);
            if (stop != kNoBadCode) return stop;
        }
        return kNoBadCode;
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// Group means of features in rows (Y is p x n, one code per column), K x p,
// the bits of bmean_call on t(Y): sizes NULL counts them; protects 1.
VEKRA_ENTRY SEXP bmean_rows_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP sizes, SEXP caller,
                                 SEXP threads) {
    Caller who = vekra::caller_arg(caller, "bmean_rows_call");
    const Block b = rows_arg(Y, codes, who);
    const int K0 = vekra::groups_arg(ngroups, codes, who);
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    const Sizes s = block_sizes(sizes, b, K0, who);
    const int K = s.K;
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    double* pm = REAL(result);
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int f0, int f1, int) {
        vekra::zero_fill(pm + offset(f0, K), offset(f1 - f0, K));
        const std::int64_t stop = add_row_group_sums(b.Y, b.p, b.n, b.codes, K, f0, f1, pm);
        if (stop != kNoBadCode) return stop;
        for (int f = f0; f < f1; ++f) divide_cells(pm + offset(f, K), s.given, s.counted, K);
        return kNoBadCode;
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// Group sums of squares about the means of features in rows, K x p, the bits
// of block_rss_call on t(Y); protects 1.
VEKRA_ENTRY SEXP block_rss_rows_call(SEXP Y, SEXP codes, SEXP means, SEXP caller, SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "block_rss_rows_call");
    const Block b = rows_arg(Y, codes, who);
    int K = 0;
    const double* pm = group_matrix_arg(means, b.p, who.fn, "means", &K);
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    check_codes_without_columns(b, K, who);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    double* r = REAL(result);
    const std::int64_t bad = by_columns(b.p, b.n, T, true, [&](int f0, int f1, int) {
        vekra::zero_fill(r + offset(f0, K), offset(f1 - f0, K));
        return add_row_group_rss(b.Y, b.p, b.n, b.codes, K, f0, f1, pm, r);
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// Precision-weighted effects of every column of a K x p group matrix M with
// its own column of variances V: column j is UAnovamean(M[, j], V[, j], K,
// 1:K), bit for bit; protects 1.
VEKRA_ENTRY SEXP precision_effects_of_means_call(SEXP M, SEXP V, SEXP threads) {
    const char* fn = "precision_effects_of_means_call";
    int K = 0, p = 0, KV = 0;
    vekra::real_matrix_dims(M, fn, "M", &K, &p);
    const double* pm = REAL_RO(M);
    const double* pv = group_matrix_arg(V, p, fn, "V", &KV);
    if (KV != K) Rf_error("%s: 'V' has %d rows; one per row of 'M' (%d) is expected", fn, KV, K);
    vekra::need_groups(K, 1, fn, "nrow(M)");
    const int T = column_threads(vekra::threads_arg(threads, fn), p, K);
    int* identity = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(K), sizeof(int)));
    for (int k = 0; k < K; ++k) identity[k] = k + 1;
    double* tables = vekra::scratch_doubles(static_cast<std::int64_t>(K) * T);  // one per thread
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, K, p));
    double* pe = REAL(result);
    by_columns(p, K, T, true, [&](int j0, int j1, int t) {
        double* g = tables + offset(t, K);
        for (int j = j0; j < j1; ++j) {
            const double* v = pv + offset(j, K);
            double* cells = pe + offset(j, K);
            for (int k = 0; k < K; ++k) g[k] = vekra::guarded_recip(v[k], 0.0);
            vekra::zero_fill(cells, K);
            inverse_variance_effects(pm + offset(j, K), identity, K, K, v, g, total_weight(g, K), cells);
        }
        return kNoBadCode;
    });
    Rf_unprotect(1);
    return result;
}
