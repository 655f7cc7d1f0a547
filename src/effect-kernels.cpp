// Kernels of the sum-to-zero group effects of one response vector and of
// the column blocks' means, residuals and effects: no R types, no
// allocation. The block kernels walk the block column by column; each cell
// of a group matrix belongs to one column, so it still receives its group's
// rows in ascending order, and the results are the bits of the row-by-row
// order.
#include "kernels.h"

namespace vekra {

// The sums of the balanced effects: r accumulates the group sums S_k and *S
// the total, both in ascending order, and counts (if kCount) the group sizes.
template <bool kCount>
std::int64_t balanced_sums(const double* y, const int* codes, int n, int K, double* r, double* S,
                           double* counts) noexcept {
    double total = *S;
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) {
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

// Effects from the inverse-variance sums r (R_k) and their total T of one
// column: for k >= 2, R_k less the share ((1/v_k) T)/W, no share for a
// variance of exactly zero; group 1 gets minus the ascending sum of the others.
void inverse_variance_shares(const double* v, int K, double W, double T, double* r) noexcept {
    double A = 0.0;
    for (int k = 1; k < K; ++k) {
        const double share = v[k] == 0.0 ? 0.0 : ((1.0 / v[k]) * T) / W;
        r[k] = r[k] - share;
        A += r[k];
    }
    r[0] = -A;
}

// Inverse-variance effects of one vector: r zeroed on entry accumulates g_k y_i,
// T the same contributions, then the shares.
std::int64_t inverse_variance_effects(const double* y, const int* codes, int n, int K, const double* v,
                              const double* g, double W, double* r) noexcept {
    double T = 0.0;
    const std::int64_t bad = add_inverse_variance_sums(y, codes, n, K, g, r, &T);
    if (bad != kNoBadCode) return bad;
    inverse_variance_shares(v, K, W, T, r);
    return kNoBadCode;
}

// The inverse-variance sums of four columns in one pass over the rows. Every
// column's cells and total are its own accumulators and take the rows in
// ascending order, as in inverse_variance_effects, so the bits are those of one
// column after the other; the four totals are four independent add chains
// instead of one.
std::int64_t inverse_variance_sums_4(const double* Y, int n, const int* codes, int K, const double* g,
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
        if (!code_ok(c, K)) return i;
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

// Inverse-variance effects of every column of an n x p block, four columns per pass
// over the rows and the remaining ones singly; each column's numbers are
// those of inverse_variance_effects on that column alone.
std::int64_t inverse_variance_effects_block(const double* Y, int n, int p, const int* codes, int K,
                                    const double* v, const double* g, double W,
                                    double* effects) noexcept {
    constexpr int kCols = 4;
    double T[kCols];
    int j = 0;
    for (; j + kCols <= p; j += kCols) {
        double* cells = effects + static_cast<std::int64_t>(j) * K;
        zero_fill(cells, static_cast<std::int64_t>(kCols) * K);
        const std::int64_t bad =
            inverse_variance_sums_4(Y + static_cast<std::int64_t>(j) * n, n, codes, K, g, cells, T);
        if (bad != kNoBadCode) return bad;
        for (int q = 0; q < kCols; ++q)
            inverse_variance_shares(v, K, W, T[q], cells + static_cast<std::int64_t>(q) * K);
    }
    for (; j < p; ++j) {
        double* cells = effects + static_cast<std::int64_t>(j) * K;
        zero_fill(cells, K);
        const std::int64_t bad =
            inverse_variance_effects(Y + static_cast<std::int64_t>(j) * n, codes, n, K, v, g, W, cells);
        if (bad != kNoBadCode) return bad;
    }
    return kNoBadCode;
}

// Sums of squares about the group values m: r[c_i - 1] += d * d with
// d = y_i - m[c_i - 1], the difference rounded first (the bits of w2 on the
// residuals of resid).
std::int64_t add_group_rss(const double* y, const int* codes, int n, int K, const double* m,
                           double* r) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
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
        if (!code_ok(c, K)) return i;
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
        if (!code_ok(c, K)) return i;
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


// Column kernels of the block routines, shared by the entry points and the
// R interface's routines: columns [j0, j1) of the results.

// cells[k] / the size of group k: given as integers, or counted as whole
// doubles (the same bits).
void divide_cells(double* cells, const int* sizes, const double* counts, int K) noexcept {
    if (sizes) {
        divide_by_sizes(cells, sizes, K);
    } else {
        divide_by_counts(cells, counts, K);
    }
}

// Group means over the sizes (given as integers, or counted as whole
// doubles) and, when residuals is not null, the residual block.
std::int64_t means_columns(const double* Y, int n, const int* codes, int K, const int* sizes,
                           const double* counts, int j0, int j1, double* means,
                           double* residuals) noexcept {
    for (int j = j0; j < j1; ++j) {
        double* cells = means + offset(j, K);
        const double* y = Y + offset(j, n);
        zero_fill(cells, K);
        const std::int64_t stop = add_group_sums(y, codes, n, K, cells);
        if (stop != kNoBadCode) return stop;
        divide_cells(cells, sizes, counts, K);
        if (residuals) residuals_from(y, cells, codes, n, K, residuals + offset(j, n));
    }
    return kNoBadCode;
}

// Means weighted by w over the weight sums ws (the codes already checked)
// and the residuals (y - mean) * root_i, root_i = sqrt(w_i).
void weighted_means_columns(const double* Y, int n, const int* codes, int K, const double* w,
                            const double* ws, const double* root, int j0, int j1, double* means,
                            double* residuals) noexcept {
    for (int j = j0; j < j1; ++j) {
        double* cells = means + offset(j, K);
        const double* y = Y + offset(j, n);
        double* o = residuals + offset(j, n);
        zero_fill(cells, K);
        add_group_products(y, w, codes, n, K, cells);
        for (int k = 0; k < K; ++k) cells[k] = cells[k] / ws[k];
        for (int i = 0; i < n; ++i) o[i] = (y[i] - cells[codes[i] - 1]) * root[i];
    }
}

// Balanced effects (M and D as balanced_effects takes them) and the
// residuals from them.
std::int64_t balanced_columns(const double* Y, int n, const int* codes, int K, double M,
                              double D, int j0, int j1, double* effects,
                              double* residuals) noexcept {
    for (int j = j0; j < j1; ++j) {
        double* cells = effects + offset(j, K);
        const double* y = Y + offset(j, n);
        zero_fill(cells, K);
        const std::int64_t stop = balanced_effects(y, codes, n, K, M, D, cells);
        if (stop != kNoBadCode) return stop;
        residuals_from(y, cells, codes, n, K, residuals + offset(j, n));
    }
    return kNoBadCode;
}

// Residuals Y - B[c_i, j] from a group matrix with G rows.
std::int64_t residual_columns(const double* Y, int n, const int* codes, const double* B, int G,
                              int j0, int j1, double* out) noexcept {
    for (int j = j0; j < j1; ++j) {
        const std::int64_t stop =
            residuals_from(Y + offset(j, n), B + offset(j, G), codes, n, G, out + offset(j, n));
        if (stop != kNoBadCode) return stop;
    }
    return kNoBadCode;
}


template std::int64_t balanced_sums<true>(const double*, const int*, int, int, double*, double*,
                                          double*) noexcept;
template std::int64_t balanced_sums<false>(const double*, const int*, int, int, double*, double*,
                                           double*) noexcept;

}  // namespace vekra
