// Kernels of the log-linear variance model: the score vector and the
// information matrix, plain (squared standardized residuals) and robust
// (Huber or biweight psi). No R types, no allocation.
//
// X is n x p column-major (X[k,j] at k + j*n). Every sum starts at +0.0 and
// takes the rows in ascending order; the kernels take a range of rows and a
// range of columns (score) or a tile of cells (information), and each
// accumulator belongs to one column or one cell, so running the ranges or
// tiles one after the other or side by side on threads gives the same bits.
// The information reads X where it lies: a tile of at most 4 x 4 cells keeps
// its sums in registers while it reads its columns, two rows at a time.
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

// Two doubles side by side, for SIMD; every operation on them is the same
// operation on each of the two.
typedef double Pair __attribute__((vector_size(16)));
// the same, read from any double (unaligned, and aliasing doubles)
typedef double PairAt __attribute__((vector_size(16), may_alias, aligned(alignof(double))));
inline Pair load_pair(const double* x) noexcept { return *reinterpret_cast<const PairAt*>(x); }
inline Pair both(double x) noexcept { return Pair{x, x}; }

// The cells of an NI x NL tile += the terms of rows [0, nb) of the columns
// at xi[a] and xl[b] (each already at the block's first row), with the row
// values v of those rows (plain) or z, z*z, psi, psi' at v + m * stride
// (robust). The cells live in registers: cell (l0 + b, i0 + a) is
// s[a][b / 2][b % 2] for the pairs of l columns, and so[a] for the odd
// last one. Rows go two at a
// time, a pair of rows of two l columns turned into a pair of columns of two
// rows, but each cell still adds its terms one row after the other:
//   plain   H[l,i] += (v_k * X[k,i]) * X[k,l]
//   robust  H[l,i] += (((z*z)*X[k,i]) * X[k,l]) * psi' + ((z*X[k,i]) * X[k,l]) * psi
template <int NI, int NL, bool Robust>
void tile_rows(const double* const* xi, const double* const* xl, const double* v,
               int64_t stride, int nb, double* acc) noexcept {
    constexpr int NP = NL / 2;
    constexpr bool kOdd = NL % 2 != 0;
    Pair s[NI][NP > 0 ? NP : 1];
    double so[NI];
    for (int a = 0; a < NI; ++a) {
        for (int q = 0; q < NP; ++q) s[a][q] = load_pair(acc + a * kTileSide + 2 * q);
        so[a] = kOdd ? acc[a * kTileSide + NL - 1] : 0.0;
    }
    const double* z = v;
    const double* zz = v + stride;
    const double* psi = v + 2 * stride;
    const double* dpsi = v + 3 * stride;
    int kk = 0;
    for (; kk + 2 <= nb; kk += 2) {
        Pair row0[NP > 0 ? NP : 1], row1[NP > 0 ? NP : 1];
#pragma GCC unroll 2
        for (int q = 0; q < NP; ++q) {
            const Pair c0 = load_pair(xl[2 * q] + kk), c1 = load_pair(xl[2 * q + 1] + kk);
            row0[q] = Pair{c0[0], c1[0]};
            row1[q] = Pair{c0[1], c1[1]};
        }
        const Pair odd = kOdd ? load_pair(xl[NL - 1] + kk) : both(0.0);
        if (!Robust) {
            const Pair vk = load_pair(v + kk);
#pragma GCC unroll 4
            for (int a = 0; a < NI; ++a) {
                const Pair t = vk * load_pair(xi[a] + kk);
                const Pair t0 = both(t[0]), t1 = both(t[1]);
#pragma GCC unroll 2
                for (int q = 0; q < NP; ++q) {
                    s[a][q] = s[a][q] + t0 * row0[q];
                    s[a][q] = s[a][q] + t1 * row1[q];
                }
                if (kOdd) {
                    so[a] = so[a] + t[0] * odd[0];
                    so[a] = so[a] + t[1] * odd[1];
                }
            }
        } else {
            const Pair zk = load_pair(z + kk), zzk = load_pair(zz + kk);
            const Pair p0 = both(psi[kk]), p1 = both(psi[kk + 1]);
            const Pair d0 = both(dpsi[kk]), d1 = both(dpsi[kk + 1]);
#pragma GCC unroll 4
            for (int a = 0; a < NI; ++a) {
                const Pair x = load_pair(xi[a] + kk);
                const Pair ca = zk * x, cb = zzk * x;
                const Pair a0 = both(ca[0]), a1 = both(ca[1]), b0 = both(cb[0]), b1 = both(cb[1]);
#pragma GCC unroll 2
                for (int q = 0; q < NP; ++q) {
                    s[a][q] = s[a][q] + (((b0 * row0[q]) * d0) + ((a0 * row0[q]) * p0));
                    s[a][q] = s[a][q] + (((b1 * row1[q]) * d1) + ((a1 * row1[q]) * p1));
                }
                if (kOdd) {
                    so[a] = so[a] + (((cb[0] * odd[0]) * d0[0]) + ((ca[0] * odd[0]) * p0[0]));
                    so[a] = so[a] + (((cb[1] * odd[1]) * d1[0]) + ((ca[1] * odd[1]) * p1[0]));
                }
            }
        }
    }
    double h[NI][kTileSide];
    for (int a = 0; a < NI; ++a) {
        for (int q = 0; q < NP; ++q) std::memcpy(&h[a][2 * q], &s[a][q], sizeof(Pair));
        if (kOdd) h[a][NL - 1] = so[a];
    }
    for (; kk < nb; ++kk) {  // the last row of an odd count
        for (int a = 0; a < NI; ++a) {
            const double x = xi[a][kk];
            for (int b = 0; b < NL; ++b) {
                const double y = xl[b][kk];
                if (!Robust)
                    h[a][b] += (v[kk] * x) * y;
                else
                    h[a][b] += (((zz[kk] * x) * y) * dpsi[kk]) + (((z[kk] * x) * y) * psi[kk]);
            }
        }
    }
    for (int a = 0; a < NI; ++a)
        for (int b = 0; b < NL; ++b) acc[a * kTileSide + b] = h[a][b];
}

template <int NI, bool Robust>
void tile_rows_ni(int nl, const double* const* xi, const double* const* xl, const double* v,
                  int64_t stride, int nb, double* acc) noexcept {
    switch (nl) {
        case 1: tile_rows<NI, 1, Robust>(xi, xl, v, stride, nb, acc); break;
        case 2: tile_rows<NI, 2, Robust>(xi, xl, v, stride, nb, acc); break;
        case 3: tile_rows<NI, 3, Robust>(xi, xl, v, stride, nb, acc); break;
        default: tile_rows<NI, 4, Robust>(xi, xl, v, stride, nb, acc); break;
    }
}

template <bool Robust>
void tile_rows_any(int ni, int nl, const double* const* xi, const double* const* xl,
                   const double* v, int64_t stride, int nb, double* acc) noexcept {
    switch (ni) {
        case 1: tile_rows_ni<1, Robust>(nl, xi, xl, v, stride, nb, acc); break;
        case 2: tile_rows_ni<2, Robust>(nl, xi, xl, v, stride, nb, acc); break;
        case 3: tile_rows_ni<3, Robust>(nl, xi, xl, v, stride, nb, acc); break;
        default: tile_rows_ni<4, Robust>(nl, xi, xl, v, stride, nb, acc); break;
    }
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

void information_row_values(const double* w, const double* r, bool robust, int method,
                            int64_t k0, int nb, int64_t stride, double* v) noexcept {
    if (!robust) {
        for (int kk = 0; kk < nb; ++kk) v[kk] = (r[k0 + kk] * r[k0 + kk]) * w[k0 + kk];
        return;
    }
    for (int kk = 0; kk < nb; ++kk) {
        const double z = r[k0 + kk] * std::sqrt(w[k0 + kk]);
        v[kk] = z;
        v[stride + kk] = z * z;
        robust_psi(z, method, &v[2 * stride + kk], &v[3 * stride + kk]);
    }
}

void information_cells(const double* X, int64_t n, const double* v, int64_t stride, bool robust,
                       const InformationTile& t, int64_t k0, int nb, double* acc) noexcept {
    const double* xi[kTileSide];
    const double* xl[kTileSide];
    const int ni = t.i1 - t.i0, nl = t.l1 - t.l0;
    for (int a = 0; a < ni; ++a) xi[a] = X + static_cast<int64_t>(t.i0 + a) * n + k0;
    for (int b = 0; b < nl; ++b) xl[b] = X + static_cast<int64_t>(t.l0 + b) * n + k0;
    if (robust)
        tile_rows_any<true>(ni, nl, xi, xl, v, stride, nb, acc);
    else
        tile_rows_any<false>(ni, nl, xi, xl, v, stride, nb, acc);
}

void copy_upper_to_lower(double* H, int p) noexcept {
    const int64_t P = p;
    for (int c = 0; c + 1 < p; ++c)
        for (int m = c + 1; m < p; ++m) H[m + c * P] = H[c + m * P];
}

}  // namespace vekra
