// Sum-to-zero group effects of one response vector, and the column-block
// means, residuals and effects. Group 1's effect is always minus the sum of
// the effects of groups 2..K, so the K effects add up to zero.
//
// The block routines walk the block column by column. Each cell of the group
// matrix belongs to one column, so it still receives its group's rows in
// ascending order, and the results are the bits of the row-by-row order.
#include "vekra.h"

#include <algorithm>
#include <climits>

namespace {

using vekra::kNoBadCode;

// The sums of the balanced effects: r accumulates the group sums S_k and *S
// the total, both in ascending order, and counts (if kCount) the group sizes.
template <bool kCount>
std::int64_t balanced_sums(const double* y, const int* codes, int n, int K, double* r, double* S,
                           double* counts) noexcept {
    double total = *S;
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!vekra::code_ok(c, K)) {
            *S = total;
            return i;
        }
        total += y[i];
        r[c - 1] += y[i];
        if (kCount) counts[c - 1] += 1.0;
    }
    *S = total;
    return kNoBadCode;
}

// The effects from the sums: S_k/M - S/D for k >= 2 (M = m, D = K m) and for
// group 1 minus the ascending sum of the others.
void balanced_from_sums(int K, double M, double D, double S, double* r) noexcept {
    double A = 0.0;
    if (K >= 2) {
        const double grand = S / D;
        for (int k = 1; k < K; ++k) {
            r[k] = r[k] / M - grand;
            A += r[k];
        }
    }
    r[0] = -A;  // -0.0 when K = 1
}

// Balanced effects of one vector: r, zeroed on entry, holds the effects on return.
std::int64_t balanced_effects(const double* y, const int* codes, int n, int K, double M,
                              double D, double* r) noexcept {
    double S = 0.0;
    const std::int64_t bad = balanced_sums<false>(y, codes, n, K, r, &S, nullptr);
    if (bad == kNoBadCode) balanced_from_sums(K, M, D, S, r);
    return bad;
}

// W = sum of the guarded weights g_k = guarded_recip(v_k, 0), in group order.
double total_weight(const double* g, int K) noexcept {
    double W = 0.0;
    for (int k = 0; k < K; ++k) W += g[k];
    return W;
}

// Effects from the weighted sums r (R_k) and the weighted total T of one
// column: for k >= 2, R_k less the share ((1/v_k) T)/W, no share for a
// variance of exactly zero; group 1 gets minus the ascending sum of the others.
void weighted_shares(const double* v, int K, double W, double T, double* r) noexcept {
    double A = 0.0;
    for (int k = 1; k < K; ++k) {
        const double share = v[k] == 0.0 ? 0.0 : ((1.0 / v[k]) * T) / W;
        r[k] = r[k] - share;
        A += r[k];
    }
    r[0] = -A;
}

// Weighted effects of one vector: r zeroed on entry accumulates g_k y_i,
// T the same contributions, then the shares.
std::int64_t weighted_effects(const double* y, const int* codes, int n, int K, const double* v,
                              const double* g, double W, double* r) noexcept {
    double T = 0.0;
    const std::int64_t bad = vekra::add_inverse_variance_sums(y, codes, n, K, g, r, &T);
    if (bad != kNoBadCode) return bad;
    weighted_shares(v, K, W, T, r);
    return kNoBadCode;
}

// The weighted sums of four columns in one pass over the rows. Every
// column's cells and total are its own accumulators and take the rows in
// ascending order, as in weighted_effects, so the bits are those of one
// column after the other; the four totals are four independent add chains
// instead of one.
std::int64_t weighted_sums_4(const double* Y, int n, const int* codes, int K, const double* g,
                             double* cells, double* totals) noexcept {
    const std::int64_t N = n;
    const double* __restrict y0 = Y;
    const double* __restrict y1 = Y + N;
    const double* __restrict y2 = Y + 2 * N;
    const double* __restrict y3 = Y + 3 * N;
    double* __restrict r0 = cells;
    double* __restrict r1 = cells + K;
    double* __restrict r2 = cells + 2 * static_cast<std::int64_t>(K);
    double* __restrict r3 = cells + 3 * static_cast<std::int64_t>(K);
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!vekra::code_ok(c, K)) return i;
        const double gc = g[c - 1];
        const double a0 = y0[i] * gc, a1 = y1[i] * gc, a2 = y2[i] * gc, a3 = y3[i] * gc;
        r0[c - 1] += a0;
        r1[c - 1] += a1;
        r2[c - 1] += a2;
        r3[c - 1] += a3;
        t0 += a0;
        t1 += a1;
        t2 += a2;
        t3 += a3;
    }
    totals[0] = t0;
    totals[1] = t1;
    totals[2] = t2;
    totals[3] = t3;
    return kNoBadCode;
}

// Weighted effects of every column of an n x p block, four columns per pass
// over the rows and the remaining ones singly; each column's numbers are
// those of weighted_effects on that column alone.
std::int64_t weighted_effects_block(const double* Y, int n, int p, const int* codes, int K,
                                    const double* v, const double* g, double W,
                                    double* effects) noexcept {
    constexpr int kCols = 4;
    double T[kCols];
    int j = 0;
    for (; j + kCols <= p; j += kCols) {
        double* cells = effects + static_cast<std::int64_t>(j) * K;
        vekra::zero_fill(cells, static_cast<std::int64_t>(kCols) * K);
        const std::int64_t bad =
            weighted_sums_4(Y + static_cast<std::int64_t>(j) * n, n, codes, K, g, cells, T);
        if (bad != kNoBadCode) return bad;
        for (int q = 0; q < kCols; ++q)
            weighted_shares(v, K, W, T[q], cells + static_cast<std::int64_t>(q) * K);
    }
    for (; j < p; ++j) {
        double* cells = effects + static_cast<std::int64_t>(j) * K;
        vekra::zero_fill(cells, K);
        const std::int64_t bad =
            weighted_effects(Y + static_cast<std::int64_t>(j) * n, codes, n, K, v, g, W, cells);
        if (bad != kNoBadCode) return bad;
    }
    return kNoBadCode;
}

// Weighted block residuals (Y - mean) * sqrt(w_i). The square roots are
// stored in column 0 of the output first and used by columns 1..p-1, column
// 0 being done last: the same products, one square root per row.
void weighted_block_residuals(const double* Y, int n, int p, const int* codes, const double* w,
                              int K, const double* means, double* out) noexcept {
    if (p < 1) return;
    for (int i = 0; i < n; ++i) out[i] = std::sqrt(w[i]);
    for (int j = p - 1; j >= 0; --j) {
        const double* y = Y + static_cast<std::int64_t>(j) * n;
        const double* m = means + static_cast<std::int64_t>(j) * K;
        double* o = out + static_cast<std::int64_t>(j) * n;
        for (int i = 0; i < n; ++i) o[i] = (y[i] - m[codes[i] - 1]) * out[i];
    }
}

inline std::int64_t offset(int j, int stride) noexcept {
    return static_cast<std::int64_t>(j) * stride;
}

// Sums of squares about the group values m: r[c_i - 1] += d * d with
// d = y_i - m[c_i - 1], the difference rounded first (the bits of w2 on the
// residuals of resid).
std::int64_t add_group_rss(const double* y, const int* codes, int n, int K, const double* m,
                           double* r) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!vekra::code_ok(c, K)) return i;
        const double d = y[i] - m[c - 1];
        r[c - 1] += d * d;
    }
    return kNoBadCode;
}

// Features in rows: F is p x n, feature f of sample i at f + i p, read in
// place. Cell (k, f) of a K x p group matrix lies at k + f K; for features
// f0..f1-1 each cell takes the samples of its group in ascending order, as
// the column kernels do on the transpose, so the bits are theirs.
std::int64_t add_row_group_sums(const double* F, int p, int n, const int* codes, int K, int f0,
                                int f1, double* S) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!vekra::code_ok(c, K)) return i;
        const double* x = F + offset(i, p);
        double* s = S + (c - 1);
        for (int f = f0; f < f1; ++f) s[offset(f, K)] += x[f];
    }
    return kNoBadCode;
}

std::int64_t add_row_group_rss(const double* F, int p, int n, const int* codes, int K, int f0,
                               int f1, const double* M, double* R) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!vekra::code_ok(c, K)) return i;
        const double* x = F + offset(i, p);
        const double* m = M + (c - 1);
        double* r = R + (c - 1);
        for (int f = f0; f < f1; ++f) {
            const double d = x[f] - m[offset(f, K)];
            r[offset(f, K)] += d * d;
        }
    }
    return kNoBadCode;
}

// means[k] / counts[k], the counts whole doubles (the bits of divide_by_sizes
// with the counts as sizes).
void divide_by_counts(double* means, const double* counts, int K) noexcept {
    for (int k = 0; k < K; ++k) means[k] = means[k] / counts[k];
}

// ---------------------------------------------------------------------------
// Threads over the columns of a block (or the features of a block in rows).
// Every column's accumulators are its own, so splitting the columns changes
// no bits. A block of fewer than 2 kGrain elements stays on the calling
// thread. The columns go in rounds of about kRoundElements per thread, each
// round split into one contiguous range per thread, which first touches its
// part of the fresh results; between rounds the main thread checks for a
// user interrupt (R's API is never called from a worker).
constexpr std::int64_t kGrain = 1 << 18;
constexpr std::int64_t kRoundElements = 1 << 22;

// Threads for p columns of `rows` elements each.
int column_threads(int requested, int p, int rows) noexcept {
    const int t = vekra::thread_count(requested, static_cast<std::int64_t>(p) * rows, kGrain);
    return t < p ? t : (p > 0 ? p : 1);
}

// Columns per thread and round.
int columns_per_round(int rows) noexcept {
    const std::int64_t per = kRoundElements / (rows > 0 ? rows : 1);
    return per > 1 ? static_cast<int>(std::min<std::int64_t>(per, INT_MAX)) : 1;
}

// Runs body(j0, j1, thread) on every column range; returns the position of
// the first invalid code that a body reported (the codes are shared by all
// columns, so every range stops at the same one), or kNoBadCode.
template <class Body>
std::int64_t by_columns(int p, int rows, int threads, Body&& body) {
    const std::int64_t round = static_cast<std::int64_t>(columns_per_round(rows)) * threads;
    std::int64_t bad = kNoBadCode;
    for (std::int64_t j0 = 0; j0 < p; j0 += round) {
        const int lo = static_cast<int>(j0);
        const int hi = static_cast<int>(std::min<std::int64_t>(p, j0 + round));
        if (threads == 1) {
            bad = body(lo, hi, 0);
        } else {
#ifdef _OPENMP
#pragma omp parallel num_threads(vekra::start_team(threads))
            {
                const std::int64_t t = omp_get_thread_num(), T = omp_get_num_threads();
                const int a = static_cast<int>(lo + (hi - lo) * t / T);
                const int b = static_cast<int>(lo + (hi - lo) * (t + 1) / T);
                const std::int64_t found = a < b ? body(a, b, static_cast<int>(t)) : kNoBadCode;
                if (found != kNoBadCode) {
#pragma omp critical(vekra_first_bad_code)
                    if (bad == kNoBadCode || found < bad) bad = found;
                }
            }
#else
            bad = body(lo, hi, 0);
#endif
        }
        if (bad != kNoBadCode) return bad;
        if (hi < p) R_CheckUserInterrupt();
    }
    return bad;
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

// Inverse-variance-weighted sum-to-zero effects.
VEKRA_ENTRY SEXP UAnovamean(SEXP y, SEXP variances, SEXP ngroups, SEXP codes) {
    const char* fn = "UAnovamean";
    const int n = vekra::length_of(y, fn, "y");
    const double* py = vekra::real_arg(y, 0, fn, "y", nullptr);
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    vekra::need_groups(K, 1, fn, "ngroups");
    const double* pv = vekra::real_arg(variances, K, fn, "variances", "one per group");
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'y'");
    const double* g = vekra::reciprocal_table(pv, K, 0.0);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    vekra::zero_fill(r, K);
    const std::int64_t bad = weighted_effects(py, pc, n, K, pv, g, total_weight(g, K), r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

// ---------------------------------------------------------------------------
// Column blocks: an n x p response block Y, one code per row, a K x p group
// matrix. The .C routines write only their output arrays.

// Group means with supplied sizes, and the residual block.
VEKRA_ENTRY void bmean(double* Y, int* nrows, int* ncols, int* codes, int* sizes, int* ngroups,
                       double* means, double* residuals) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    for (int j = 0; j < p; ++j) {
        double* cells = means + offset(j, K);
        vekra::zero_fill(cells, K);
        const std::int64_t bad = vekra::add_group_sums(Y + offset(j, n), codes, n, K, cells);
        if (bad != kNoBadCode) vekra::bad_code("bmean", "codes", codes, n, bad, K, nullptr);
        vekra::divide_by_sizes(cells, sizes, K);
        vekra::residuals_from(Y + offset(j, n), cells, codes, n, K, residuals + offset(j, n));
    }
}

// Weighted group means with one weight per row, the weight sums, and the
// residual block scaled by the square roots of the weights.
VEKRA_ENTRY void Wbmean(double* Y, int* nrows, int* ncols, int* codes, double* w, int* ngroups,
                        double* weightsums, double* means, double* residuals) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    vekra::zero_fill(weightsums, K);
    const std::int64_t bad = vekra::add_group_sums(w, codes, n, K, weightsums);
    if (bad != kNoBadCode) vekra::bad_code("Wbmean", "codes", codes, n, bad, K, nullptr);
    for (int j = 0; j < p; ++j) {
        double* cells = means + offset(j, K);
        vekra::zero_fill(cells, K);
        vekra::add_group_products(Y + offset(j, n), w, codes, n, K, cells);  // codes checked
        for (int k = 0; k < K; ++k) cells[k] = cells[k] / weightsums[k];
    }
    weighted_block_residuals(Y, n, p, codes, w, K, means, residuals);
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
    for (int j = 0; j < p; ++j) {
        const std::int64_t bad =
            vekra::residuals_from(py + offset(j, n), pb + offset(j, G), pc, n, G, r + offset(j, n));
        if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, G, " (the rows of 'B')");
    }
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
    for (int j = 0; j < p; ++j) {
        double* cells = effects + offset(j, K);
        vekra::zero_fill(cells, K);
        const std::int64_t bad = balanced_effects(Y + offset(j, n), codes, n, K, M, Km, cells);
        if (bad != kNoBadCode) vekra::bad_code("Anovabmean", "codes", codes, n, bad, K, nullptr);
    }
    for (int j = 0; j < p; ++j) {
        vekra::residuals_from(Y + offset(j, n), effects + offset(j, K), codes, n, K,
                              residuals + offset(j, n));
    }
}

// Inverse-variance-weighted effects column by column, one variance per group.
VEKRA_ENTRY void UAnovabmean(double* Y, int* nrows, int* ncols, int* codes, int* ngroups,
                             double* variances, double* effects) {
    const int n = *nrows, p = *ncols, K = *ngroups;
    if (p < 1) return;
    vekra::need_groups(K, 1, "UAnovabmean", "ngroups");
    const double* g = vekra::reciprocal_table(variances, K, 0.0);  // once for all columns
    const std::int64_t bad =
        weighted_effects_block(Y, n, p, codes, K, variances, g, total_weight(g, K), effects);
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
struct Design {
    double M;
    double D;
};

Design balanced_design(int K, int m, const Caller& who) {
    if (K < 2) return Design{0.0, 0.0};
    const int Km = vekra::checked_mul(K, m, who.fn, kPerGroupTimesK, kFitObservations);
    return Design{static_cast<double>(m), static_cast<double>(Km)};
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
    b.codes = vekra::codes_arg(codes, b.n, who, "one group code per row of 'Y'");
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

bool flag_arg(SEXP x, const char* fn, const char* arg) {
    if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL_RO(x)[0] == NA_LOGICAL) {
        Rf_error("%s: '%s' is not TRUE or FALSE", fn, arg);
    }
    return LOGICAL_RO(x)[0] != 0;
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

void divide_by(double* means, const Sizes& s) noexcept {
    if (s.given) {
        vekra::divide_by_sizes(means, s.given, s.K);
    } else {
        divide_by_counts(means, s.counted, s.K);
    }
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
    const Caller who = vekra::caller_arg(caller, "Anovamean_call");
    const int n = vekra::length_of(y, who.fn, "y");
    Balanced state{vekra::real_arg(y, 0, who.fn, "y", nullptr),
                   vekra::codes_arg(codes, n, who, "one group code per observation"),
                   n, 0.0};
    int K = vekra::groups_arg(ngroups, who);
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
    const Design d = balanced_design(K, counted ? common_size(slots[1], K, who) : given, who);
    balanced_from_sums(K, d.M, d.D, state.S, slots[0]);
    Rf_unprotect(1);
    return result;
}

// Inverse-variance-weighted effects as UAnovamean; protects 1.
VEKRA_ENTRY SEXP UAnovamean_call(SEXP y, SEXP variances, SEXP ngroups, SEXP codes, SEXP caller) {
    const Caller who = vekra::caller_arg(caller, "UAnovamean_call");
    const int n = vekra::length_of(y, who.fn, "y");
    const double* py = vekra::real_arg(y, 0, who.fn, "y", nullptr);
    const int K = vekra::count_scalar(ngroups, who.fn, "ngroups");
    vekra::need_groups(K, 1, who.fn, "ngroups");
    const double* pv = vekra::real_arg(variances, K, who.fn, "variances", "one per group");
    const int* pc = vekra::codes_arg(codes, n, who, "one group code per observation");
    const double* g = vekra::reciprocal_table(pv, K, 0.0);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    vekra::zero_fill(r, K);
    const std::int64_t bad = weighted_effects(py, pc, n, K, pv, g, total_weight(g, K), r);
    if (bad != kNoBadCode) vekra::bad_code(who, pc, n, bad, K);
    Rf_unprotect(1);
    return result;
}

// list(group means as bmean, residual block or NULL): sizes NULL counts them,
// residuals = FALSE leaves the residual block out; protects 3.
VEKRA_ENTRY SEXP bmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP sizes, SEXP residuals,
                            SEXP caller, SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "bmean_call");
    const Block b = block_arg(Y, codes, who);
    const int K0 = vekra::groups_arg(ngroups, who);
    const bool with_residuals = flag_arg(residuals, who.fn, "residuals");
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    const Sizes s = block_sizes(sizes, b, K0, who);
    const int K = s.K;
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    SEXP means = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    SEXP res = Rf_protect(with_residuals ? Rf_allocMatrix(REALSXP, b.n, b.p) : R_NilValue);
    double* pm = REAL(means);
    double* pr = with_residuals ? REAL(res) : nullptr;
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int j0, int j1, int) {
        for (int j = j0; j < j1; ++j) {
            double* cells = pm + offset(j, K);
            const double* y = b.Y + offset(j, b.n);
            vekra::zero_fill(cells, K);
            const std::int64_t stop = vekra::add_group_sums(y, b.codes, b.n, K, cells);
            if (stop != kNoBadCode) return stop;
            divide_by(cells, s);
            if (pr) vekra::residuals_from(y, cells, b.codes, b.n, K, pr + offset(j, b.n));
        }
        return kNoBadCode;
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    SEXP result = Rf_protect(list2(means, res));
    Rf_unprotect(3);
    return result;
}

// list(weight sums, weighted means, weighted residuals) as Wbmean; protects 4.
VEKRA_ENTRY SEXP Wbmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP w, SEXP caller,
                             SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "Wbmean_call");
    const Block b = block_arg(Y, codes, who);
    const int K0 = vekra::groups_arg(ngroups, who);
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
#ifdef _OPENMP
#pragma omp parallel for num_threads(vekra::start_team(T)) schedule(static) if (T > 1)
#endif
        for (int i = 0; i < b.n; ++i) root[i] = std::sqrt(pw[i]);
    }
    by_columns(b.p, b.n, T, [&](int j0, int j1, int) {
        for (int j = j0; j < j1; ++j) {
            double* cells = pm + offset(j, K);
            const double* y = b.Y + offset(j, b.n);
            double* o = pr + offset(j, b.n);
            vekra::zero_fill(cells, K);
            vekra::add_group_products(y, pw, b.codes, b.n, K, cells);  // codes checked
            for (int k = 0; k < K; ++k) cells[k] = cells[k] / ws[k];
            for (int i = 0; i < b.n; ++i) o[i] = (y[i] - cells[b.codes[i] - 1]) * root[i];
        }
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
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int j0, int j1, int) {
        for (int j = j0; j < j1; ++j) {
            const std::int64_t stop = vekra::residuals_from(b.Y + offset(j, b.n), pb + offset(j, K),
                                                            b.codes, b.n, K, r + offset(j, b.n));
            if (stop != kNoBadCode) return stop;
        }
        return kNoBadCode;
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    Rf_unprotect(1);
    return result;
}

// list(balanced effects, residuals) as Anovabmean; per_group NULL takes the
// common group size, counted in a pass over the codes; protects 3.
VEKRA_ENTRY SEXP Anovabmean_call(SEXP Y, SEXP codes, SEXP ngroups, SEXP per_group, SEXP caller,
                                 SEXP threads) {
    const Caller who = vekra::caller_arg(caller, "Anovabmean_call");
    const Block b = block_arg(Y, codes, who);
    int K = vekra::groups_arg(ngroups, who);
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
    const Design d = balanced_design(K, m, who);
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    SEXP effects = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    SEXP res = Rf_protect(Rf_allocMatrix(REALSXP, b.n, b.p));
    double* pe = REAL(effects);
    double* pr = REAL(res);
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int j0, int j1, int) {
        for (int j = j0; j < j1; ++j) {
            double* cells = pe + offset(j, K);
            const double* y = b.Y + offset(j, b.n);
            vekra::zero_fill(cells, K);
            const std::int64_t stop = balanced_effects(y, b.codes, b.n, K, d.M, d.D, cells);
            if (stop != kNoBadCode) return stop;
            vekra::residuals_from(y, cells, b.codes, b.n, K, pr + offset(j, b.n));
        }
        return kNoBadCode;
    });
    if (bad != kNoBadCode) vekra::bad_code(who, b.codes, b.n, bad, K);
    SEXP result = Rf_protect(list2(effects, res));
    Rf_unprotect(3);
    return result;
}

// Inverse-variance-weighted effects of every column as UAnovabmean; protects 1.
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
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int j0, int j1, int) {
        return weighted_effects_block(b.Y + offset(j0, b.n), b.n, j1 - j0, b.codes, K, pv, g, W,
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
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int j0, int j1, int) {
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
    const Caller who = vekra::caller_arg(caller, "bmean_rows_call");
    const Block b = rows_arg(Y, codes, who);
    const int K0 = vekra::groups_arg(ngroups, who);
    const int T = column_threads(vekra::threads_arg(threads, who.fn), b.p, b.n);
    const Sizes s = block_sizes(sizes, b, K0, who);
    const int K = s.K;
    check_codes_without_columns(b, K, who);
    vekra::check_cells(K, b.p, who, "Y");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, K, b.p));
    double* pm = REAL(result);
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int f0, int f1, int) {
        vekra::zero_fill(pm + offset(f0, K), offset(f1 - f0, K));
        const std::int64_t stop = add_row_group_sums(b.Y, b.p, b.n, b.codes, K, f0, f1, pm);
        if (stop != kNoBadCode) return stop;
        for (int f = f0; f < f1; ++f) divide_by(pm + offset(f, K), s);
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
    const std::int64_t bad = by_columns(b.p, b.n, T, [&](int f0, int f1, int) {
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
VEKRA_ENTRY SEXP block_precision_effects_call(SEXP M, SEXP V, SEXP threads) {
    const char* fn = "block_precision_effects_call";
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
    by_columns(p, K, T, [&](int j0, int j1, int t) {
        double* g = tables + offset(t, K);
        for (int j = j0; j < j1; ++j) {
            const double* v = pv + offset(j, K);
            double* cells = pe + offset(j, K);
            for (int k = 0; k < K; ++k) g[k] = vekra::guarded_recip(v[k], 0.0);
            vekra::zero_fill(cells, K);
            weighted_effects(pm + offset(j, K), identity, K, K, v, g, total_weight(g, K), cells);
        }
        return kNoBadCode;
    });
    Rf_unprotect(1);
    return result;
}
