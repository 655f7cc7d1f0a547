// Kernels of the log-linear variance model: the score vector and the
// information matrix, plain (squared standardized residuals) and robust
// (Huber or biweight psi). No R types, no allocation.
//
// X is n x p column-major (X[k,j] at k + j*n). Every sum starts at +0.0 and
// takes the rows in ascending order; the kernels take a range of rows and a
// range of columns (score) or a tile of cells (information), and each
// accumulator belongs to one column or one cell, so running the ranges or
// tiles one after the other or side by side on threads gives the same bits.
#include "kernels.h"

#include <cstring>

namespace vekra {

namespace {

using std::int64_t;

// psi and psi' of z for a method code: 1 Huber (k = 2.5), 2 biweight
// (c = 6), anything else 0 and 0. Cut-offs are strict; NaN is inside.
inline void robust_psi(double z, int method, double* psi, double* dpsi) noexcept {
    if (method == kHuber) {
        *psi = huber_psi(z, -2.5, 2.5);
        *dpsi = huber_dpsi(z, 2.5);
    } else if (method == kBiweight && !(z > 6.0 || z < -6.0)) {
        const double t = z / 6.0;
        *psi = biweight_psi(z, t);   // z * ((1 - t*t) * (1 - t*t))
        *dpsi = biweight_dpsi(t);    // (1 - 6*(t*t)) + 5*pow(t, 4)
    } else {
        *psi = 0.0;
        *dpsi = 0.0;
    }
}

// The score terms ((a_k * X[k,j]) * b_k) - X[k,j]: a = r*r and b = w (plain),
// or a = z = r*sqrt(w) and b = psi(z), tabulated for a block of rows (robust).
struct PlainScoreRows {
    const double* r;
    const double* w;
    double a(int64_t k) const noexcept { return r[k] * r[k]; }
    double b(int64_t k) const noexcept { return w[k]; }
};
struct RobustScoreRows {
    const double* z;    // z[k - k0]
    const double* psi;  // psi(z) of the same rows
    int64_t k0;
    double a(int64_t k) const noexcept { return z[k - k0]; }
    double b(int64_t k) const noexcept { return psi[k - k0]; }
};

// s_j += the terms of rows [k0, k1) for columns [j0, j1), four columns at a
// time for independent add chains, the rest singly.
template <class Rows>
void add_score_columns(const double* X, int64_t n, int j0, int j1, int64_t k0, int64_t k1,
                       const Rows& rows, double* s) noexcept {
    int j = j0;
    for (; j + 4 <= j1; j += 4) {
        const double* x0 = X + j * n;
        const double* x1 = x0 + n;
        const double* x2 = x1 + n;
        const double* x3 = x2 + n;
        double s0 = s[j], s1 = s[j + 1], s2 = s[j + 2], s3 = s[j + 3];
        for (int64_t k = k0; k < k1; ++k) {
            const double a = rows.a(k), b = rows.b(k);
            s0 += ((a * x0[k]) * b) - x0[k];
            s1 += ((a * x1[k]) * b) - x1[k];
            s2 += ((a * x2[k]) * b) - x2[k];
            s3 += ((a * x3[k]) * b) - x3[k];
        }
        s[j] = s0;
        s[j + 1] = s1;
        s[j + 2] = s2;
        s[j + 3] = s3;
    }
    for (; j < j1; ++j) {
        const double* x0 = X + j * n;
        double s0 = s[j];
        for (int64_t k = k0; k < k1; ++k) s0 += ((rows.a(k) * x0[k]) * rows.b(k)) - x0[k];
        s[j] = s0;
    }
}

// Rows per tabulated block of the robust score.
constexpr int kScoreBlock = 512;

// h[l] += c * x[l], l < len. Each h[l] is its own accumulator, so the
// unrolled (and vectorizable) form adds the same terms in the same order.
inline void add_scaled(double* __restrict h, const double* __restrict x, double c,
                       int len) noexcept {
    int l = 0;
    for (; l + 4 <= len; l += 4) {
        h[l] += c * x[l];
        h[l + 1] += c * x[l + 1];
        h[l + 2] += c * x[l + 2];
        h[l + 3] += c * x[l + 3];
    }
    for (; l < len; ++l) h[l] += c * x[l];
}

// h[l] += (f0 * x0[l]) then += (f1 * x1[l]), (f2 * x2[l]), (f3 * x3[l]):
// four rows' terms, each sum taking them one after the other, which is the
// row-by-row order of add_scaled with a quarter of the loads and stores.
inline void add_scaled4(double* __restrict h, const double* __restrict x0,
                        const double* __restrict x1, const double* __restrict x2,
                        const double* __restrict x3, double f0, double f1, double f2, double f3,
                        int len) noexcept {
    int l = 0;
    for (; l + 2 <= len; l += 2) {  // two cells side by side, for SIMD
        double t = h[l] + f0 * x0[l];
        double u = h[l + 1] + f0 * x0[l + 1];
        t = t + f1 * x1[l];
        u = u + f1 * x1[l + 1];
        t = t + f2 * x2[l];
        u = u + f2 * x2[l + 1];
        h[l] = t + f3 * x3[l];
        h[l + 1] = u + f3 * x3[l + 1];
    }
    if (l < len) h[l] = (((h[l] + f0 * x0[l]) + f1 * x1[l]) + f2 * x2[l]) + f3 * x3[l];
}

// h[l] += ((cb * x[l]) * dpsi) + ((ca * x[l]) * psi), l < len.
inline void add_robust(double* __restrict h, const double* __restrict x, double ca, double cb,
                       double psi, double dpsi, int len) noexcept {
    int l = 0;
    for (; l + 2 <= len; l += 2) {
        h[l] += ((cb * x[l]) * dpsi) + ((ca * x[l]) * psi);
        h[l + 1] += ((cb * x[l + 1]) * dpsi) + ((ca * x[l + 1]) * psi);
    }
    for (; l < len; ++l) h[l] += ((cb * x[l]) * dpsi) + ((ca * x[l]) * psi);
}

}  // namespace

void variance_score(const double* X, int64_t n, int p, const double* w, const double* r,
                    bool robust, int method, int j0, int j1, int64_t k0, int64_t k1,
                    double* s) noexcept {
    (void)p;
    if (!robust) {
        add_score_columns(X, n, j0, j1, k0, k1, PlainScoreRows{r, w}, s);
        return;
    }
    double z[kScoreBlock], psi[kScoreBlock];
    for (int64_t b0 = k0; b0 < k1; b0 += kScoreBlock) {
        const int nb = static_cast<int>(k1 - b0 < kScoreBlock ? k1 - b0 : kScoreBlock);
        for (int kk = 0; kk < nb; ++kk) {
            double d;
            z[kk] = r[b0 + kk] * std::sqrt(w[b0 + kk]);
            robust_psi(z[kk], method, &psi[kk], &d);
        }
        add_score_columns(X, n, j0, j1, b0, b0 + nb, RobustScoreRows{z, psi, b0}, s);
    }
}

int information_block_rows(int64_t n, int p, int64_t block_doubles, int most) noexcept {
    int64_t b = p > 0 ? block_doubles / p : most;
    if (b < 1) b = 1;
    if (b > most) b = most;
    return static_cast<int>(b < n ? b : (n > 0 ? n : 1));
}

void information_row_values(const double* w, const double* r, bool robust, int method,
                            int64_t k0, int nb, double* v) noexcept {
    if (robust) {
        for (int kk = 0; kk < nb; ++kk) {
            double* vk = v + kk * kRobustRowValues;
            vk[0] = r[k0 + kk] * std::sqrt(w[k0 + kk]);
            vk[1] = vk[0] * vk[0];
            robust_psi(vk[0], method, &vk[2], &vk[3]);
        }
    } else {
        for (int kk = 0; kk < nb; ++kk) v[kk] = (r[k0 + kk] * r[k0 + kk]) * w[k0 + kk];
    }
}

void transpose_rows(const double* X, int64_t n, int c0, int c1, int64_t k0, int nb, int ld,
                    double* xt) noexcept {
    // xt[kk*ld + (j - c0)] = X[k0 + kk, j] for kk < nb, c0 <= j < c1; four
    // columns side by side, so that each row takes a run of four stores
    int j = c0;
    for (; j + 4 <= c1; j += 4) {
        const double* x0 = X + k0 + static_cast<int64_t>(j) * n;
        const double* x1 = x0 + n;
        const double* x2 = x1 + n;
        const double* x3 = x2 + n;
        double* to = xt + (j - c0);
        for (int kk = 0; kk < nb; ++kk) {
            double* row = to + static_cast<int64_t>(kk) * ld;
            row[0] = x0[kk];
            row[1] = x1[kk];
            row[2] = x2[kk];
            row[3] = x3[kk];
        }
    }
    for (; j < c1; ++j) {
        const double* col = X + k0 + static_cast<int64_t>(j) * n;
        double* to = xt + (j - c0);
        for (int kk = 0; kk < nb; ++kk) to[static_cast<int64_t>(kk) * ld] = col[kk];
    }
}

void information_cells(const double* xl, int ldl, const double* xi, int ldi, const double* v,
                       int nb, bool robust, const InformationTile& t, double* H,
                       int64_t P) noexcept {
    H -= t.i0 * P + t.l0;  // cell (l, i) at H[(i - i0) * P + (l - l0)]
    // Cell column i holds the cells l in [t.l0, min(t.l1, i + 1)); in row kk,
    // x_l is at xl[kk * ldl + (l - t.l0)] and x_i at xi[kk * ldi + (i - t.i0)].
    xi -= t.i0;
    if (robust) {
        // H[l,i] += b + a, a = ((z*X[k,i])*X[k,l])*psi, b = (((z*z)*X[k,i])*X[k,l])*psi'
        for (int kk = 0; kk < nb; ++kk) {
            const double* row = xl + static_cast<int64_t>(kk) * ldl;
            const double* rowi = xi + static_cast<int64_t>(kk) * ldi;
            const double* vk = v + kk * kRobustRowValues;
            for (int i = t.i0; i < t.i1; ++i) {
                const int len = (i + 1 < t.l1 ? i + 1 : t.l1) - t.l0;
                if (len <= 0) continue;
                const double x = rowi[i];
                add_robust(H + i * P + t.l0, row, vk[0] * x, vk[1] * x, vk[2], vk[3], len);
            }
        }
        return;
    }
    // H[l,i] += (v_k * X[k,i]) * X[k,l], v = (r*r)*w; four rows at a time
    int kk = 0;
    for (; kk + 4 <= nb; kk += 4) {
        const double* x0 = xl + static_cast<int64_t>(kk) * ldl;
        const double* x1 = x0 + ldl;
        const double* x2 = x1 + ldl;
        const double* x3 = x2 + ldl;
        const double* y0 = xi + static_cast<int64_t>(kk) * ldi;
        const double* y1 = y0 + ldi;
        const double* y2 = y1 + ldi;
        const double* y3 = y2 + ldi;
        for (int i = t.i0; i < t.i1; ++i) {
            const int len = (i + 1 < t.l1 ? i + 1 : t.l1) - t.l0;
            if (len <= 0) continue;
            add_scaled4(H + i * P + t.l0, x0, x1, x2, x3, v[kk] * y0[i], v[kk + 1] * y1[i],
                        v[kk + 2] * y2[i], v[kk + 3] * y3[i], len);
        }
    }
    for (; kk < nb; ++kk) {
        const double* row = xl + static_cast<int64_t>(kk) * ldl;
        const double* rowi = xi + static_cast<int64_t>(kk) * ldi;
        for (int i = t.i0; i < t.i1; ++i) {
            const int len = (i + 1 < t.l1 ? i + 1 : t.l1) - t.l0;
            if (len <= 0) continue;
            add_scaled(H + i * P + t.l0, row, v[kk] * rowi[i], len);
        }
    }
}

void information_tile(const double* X, int64_t n, const double* w, const double* r,
                      bool robust, int method, const InformationTile& t, int64_t k0, int64_t k1,
                      double* scratch, double* H, int64_t ldh) noexcept {
    const int ld = t.columns();
    const int B = information_block_rows(k1 - k0, ld, kInformationBlockDoubles, kInformationMaxBlock);
    double* xt = scratch;
    double* v = scratch + static_cast<int64_t>(B) * ld;
    for (int64_t kb = k0; kb < k1; kb += B) {
        const int nb = static_cast<int>(k1 - kb < B ? k1 - kb : B);
        information_row_values(w, r, robust, method, kb, nb, v);
        transpose_rows(X, n, t.l0, t.l1, kb, nb, ld, xt);
        if (t.ioff > 0) transpose_rows(X, n, t.i0, t.i1, kb, nb, ld, xt + t.ioff);
        information_cells(xt, ld, xt + t.ioff, ld, v, nb, robust, t, H, ldh);
    }
}

int64_t information_tile_scratch(const InformationTile& t) noexcept {
    const int ld = t.columns();
    const int B = information_block_rows(kInformationMaxBlock, ld, kInformationBlockDoubles, kInformationMaxBlock);
    return static_cast<int64_t>(B) * (ld + kRobustRowValues);
}

void copy_upper_to_lower(double* H, int p) noexcept {
    const int64_t P = p;
    for (int c = 0; c + 1 < p; ++c)
        for (int m = c + 1; m < p; ++m) H[m + c * P] = H[c + m * P];
}

}  // namespace vekra
