// Sum-to-zero group effects of one response vector, and the column-block
// means, residuals and effects. Group 1's effect is always minus the sum of
// the effects of groups 2..K, so the K effects add up to zero.
//
// The block routines walk the block column by column. Each cell of the group
// matrix belongs to one column, so it still receives its group's rows in
// ascending order, and the results are the bits of the row-by-row order.
#include "vekra.h"

namespace {

using vekra::kNoBadCode;

// Balanced effects: r, zeroed on entry, accumulates the group sums S_k and S
// the total; on return it holds the effects, S_k/M - S/D for k >= 2 (M = m,
// D = K m) and for group 1 minus the ascending sum of the others.
std::int64_t balanced_effects(const double* y, const int* codes, int n, int K, double M,
                              double D, double* r) noexcept {
    double S = 0.0;
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!vekra::code_ok(c, K)) return i;
        S += y[i];
        r[c - 1] += y[i];
    }
    double A = 0.0;
    if (K >= 2) {
        const double grand = S / D;
        for (int k = 1; k < K; ++k) {
            r[k] = r[k] / M - grand;
            A += r[k];
        }
    }
    r[0] = -A;  // -0.0 when K = 1
    return kNoBadCode;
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
