// Score vector and information matrix of the log-linear variance model,
// plain (squared standardized residuals) and robust (Huber or biweight psi).
#include "vekra.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Kernels: no R types, no allocation. X is n x p column-major (X[k,j] at
// k + j*n); every sum starts at +0.0 and takes k = 0..n-1 in ascending order.

namespace {

using std::int64_t;

// The information matrices take the rows in blocks: each block of X is
// transposed to row-major, into scratch of block_rows(n, p) * p doubles that
// the entry point takes, so that each row's p values are contiguous.
constexpr int kBlockDoubles = 16384;  // 128 KiB, or one row when p is larger
constexpr int kMaxBlock = 512;

int block_rows(int n, int p) noexcept {
    int b = p > 0 ? kBlockDoubles / p : kMaxBlock;
    if (b < 1) b = 1;
    if (b > kMaxBlock) b = kMaxBlock;
    return b < n ? b : n;
}

// xt[kk*p + j] = X[k0 + kk, j] for kk < nb.
void transpose_block(const double* X, int64_t n, int p, int64_t k0, int nb, double* xt) noexcept {
    for (int j = 0; j < p; ++j) {
        const double* col = X + k0 + static_cast<int64_t>(j) * n;
        for (int kk = 0; kk < nb; ++kk) xt[static_cast<int64_t>(kk) * p + j] = col[kk];
    }
}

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

// H[m,c] = H[c,m] below the diagonal.
void copy_upper_to_lower(double* H, int p) noexcept {
    const int64_t P = p;
    for (int c = 0; c + 1 < p; ++c)
        for (int m = c + 1; m < p; ++m) H[m + c * P] = H[c + m * P];
}

// psi and psi' of z for a method code: 1 Huber (k = 2.5), 2 biweight
// (c = 6), anything else 0 and 0. Cut-offs are strict; NaN is inside.
inline void robust_psi(double z, int method, double* psi, double* dpsi) noexcept {
    if (method == vekra::kHuber) {
        *psi = vekra::huber_psi(z, -2.5, 2.5);
        *dpsi = vekra::huber_dpsi(z, 2.5);
    } else if (method == vekra::kBiweight && !(z > 6.0 || z < -6.0)) {
        const double t = z / 6.0;
        *psi = vekra::biweight_psi(z, t);   // z * ((1 - t*t) * (1 - t*t))
        *dpsi = vekra::biweight_dpsi(t);    // (1 - 6*(t*t)) + 5*pow(t, 4)
    } else {
        *psi = 0.0;
        *dpsi = 0.0;
    }
}

// s_j = sum_k (((r_k*r_k) * X[k,j]) * w_k) - X[k,j]. Four columns at a time
// for independent add chains.
void score_kernel(const double* X, const double* w, const double* r, int n, int p,
                  double* s) noexcept {
    const int64_t N = n;
    int j = 0;
    for (; j + 4 <= p; j += 4) {
        const double* x0 = X + j * N;
        const double* x1 = x0 + N;
        const double* x2 = x1 + N;
        const double* x3 = x2 + N;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int k = 0; k < n; ++k) {
            const double rr = r[k] * r[k];
            const double wk = w[k];
            s0 += ((rr * x0[k]) * wk) - x0[k];
            s1 += ((rr * x1[k]) * wk) - x1[k];
            s2 += ((rr * x2[k]) * wk) - x2[k];
            s3 += ((rr * x3[k]) * wk) - x3[k];
        }
        s[j] = s0;
        s[j + 1] = s1;
        s[j + 2] = s2;
        s[j + 3] = s3;
    }
    for (; j < p; ++j) {
        const double* x0 = X + j * N;
        double s0 = 0.0;
        for (int k = 0; k < n; ++k) s0 += ((r[k] * r[k]) * x0[k]) * w[k] - x0[k];
        s[j] = s0;
    }
}

// s_j = sum_k ((z_k * X[k,j]) * psi_k) - X[k,j], z_k = r_k * sqrt(w_k);
// z and psi are tabulated per block of rows.
void score_robust_kernel(const double* X, const double* w, const double* r, int n, int p,
                         int method, double* s) noexcept {
    const int64_t N = n;
    double z[kMaxBlock], psi[kMaxBlock];
    for (int j = 0; j < p; ++j) s[j] = 0.0;
    for (int64_t k0 = 0; k0 < N; k0 += kMaxBlock) {
        const int nb = static_cast<int>(N - k0 < kMaxBlock ? N - k0 : kMaxBlock);
        for (int kk = 0; kk < nb; ++kk) {
            double d;
            z[kk] = r[k0 + kk] * std::sqrt(w[k0 + kk]);
            robust_psi(z[kk], method, &psi[kk], &d);
        }
        int j = 0;
        for (; j + 4 <= p; j += 4) {
            const double* x0 = X + k0 + j * N;
            const double* x1 = x0 + N;
            const double* x2 = x1 + N;
            const double* x3 = x2 + N;
            double s0 = s[j], s1 = s[j + 1], s2 = s[j + 2], s3 = s[j + 3];
            for (int kk = 0; kk < nb; ++kk) {
                s0 += ((z[kk] * x0[kk]) * psi[kk]) - x0[kk];
                s1 += ((z[kk] * x1[kk]) * psi[kk]) - x1[kk];
                s2 += ((z[kk] * x2[kk]) * psi[kk]) - x2[kk];
                s3 += ((z[kk] * x3[kk]) * psi[kk]) - x3[kk];
            }
            s[j] = s0;
            s[j + 1] = s1;
            s[j + 2] = s2;
            s[j + 3] = s3;
        }
        for (; j < p; ++j) {
            const double* x0 = X + k0 + j * N;
            double s0 = s[j];
            for (int kk = 0; kk < nb; ++kk) s0 += ((z[kk] * x0[kk]) * psi[kk]) - x0[kk];
            s[j] = s0;
        }
    }
}

// Upper triangle H[l,i] (l <= i) = sum_k ((((r_k*r_k)*w_k)*X[k,i])*X[k,l]),
// then the lower triangle copied; B = block_rows(n, p), xt its scratch. Per
// row k and column i the factor a_k*X[k,i] is formed once; each cell still
// takes its rows in ascending order, so the row-by-row walk gives the bits
// of the cell-by-cell one.
void hessian_kernel(const double* X, const double* w, const double* r, int n, int p, int B,
                    double* xt, double* H) noexcept {
    const int64_t P = p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (p == 0) return;
    double a[kMaxBlock];
    for (int64_t k0 = 0; k0 < n; k0 += B) {
        const int nb = static_cast<int>(n - k0 < B ? n - k0 : B);
        for (int kk = 0; kk < nb; ++kk) a[kk] = (r[k0 + kk] * r[k0 + kk]) * w[k0 + kk];
        transpose_block(X, n, p, k0, nb, xt);
        for (int kk = 0; kk < nb; ++kk) {
            const double* row = xt + static_cast<int64_t>(kk) * p;
            const double ak = a[kk];
            for (int i = 0; i < p; ++i) add_scaled(H + i * P, row, ak * row[i], i + 1);
        }
    }
    copy_upper_to_lower(H, p);
}

// Upper triangle H[l,i] += b + a with a = ((z*X[k,i])*X[k,l])*psi and
// b = (((z*z)*X[k,i])*X[k,l])*psi', then the lower triangle copied; B and
// xt as for hessian_kernel.
void hessian_robust_kernel(const double* X, const double* w, const double* r, int n, int p,
                           int method, int B, double* xt, double* H) noexcept {
    const int64_t P = p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (p == 0) return;
    double z[kMaxBlock], psi[kMaxBlock], dpsi[kMaxBlock];
    for (int64_t k0 = 0; k0 < n; k0 += B) {
        const int nb = static_cast<int>(n - k0 < B ? n - k0 : B);
        for (int kk = 0; kk < nb; ++kk) {
            z[kk] = r[k0 + kk] * std::sqrt(w[k0 + kk]);
            robust_psi(z[kk], method, &psi[kk], &dpsi[kk]);
        }
        transpose_block(X, n, p, k0, nb, xt);
        for (int kk = 0; kk < nb; ++kk) {
            const double* row = xt + static_cast<int64_t>(kk) * p;
            const double zk = z[kk];
            const double zz = zk * zk;
            for (int i = 0; i < p; ++i)
                add_robust(H + i * P, row, zk * row[i], zz * row[i], psi[kk], dpsi[kk], i + 1);
        }
    }
    copy_upper_to_lower(H, p);
}

// Shared argument checks: n from the residuals, p from the columns of X,
// X must hold n*p elements and w at least n.
struct Design {
    const double* X;
    const double* w;
    const double* r;
    int n;
    int p;
};

Design design_args(SEXP X, SEXP w, SEXP r, const char* fn) {
    Design d;
    d.r = vekra::real_arg(r, 0, fn, "r", nullptr);
    d.n = vekra::length_of(r, fn, "r");
    int nrow = 0;
    vekra::real_matrix_dims(X, fn, "X", &nrow, &d.p);
    d.X = vekra::real_arg(X, static_cast<int64_t>(d.n) * d.p, fn, "X",
                          "length(r) x ncol(X)");
    d.w = vekra::real_arg(w, d.n, fn, "w", "one weight per element of 'r'");
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// .Call entry points; each protects its one result.

// Score vector s_j = sum_k (r_k^2 w_k - 1) X[k,j], length ncol(X).
VEKRA_ENTRY SEXP score(SEXP X, SEXP w, SEXP r) {
    const Design d = design_args(X, w, r, "score");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score_kernel(d.X, d.w, d.r, d.n, d.p, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Information matrix H[j,l] = sum_k r_k^2 w_k X[k,j] X[k,l], p x p.
VEKRA_ENTRY SEXP Hessian(SEXP X, SEXP w, SEXP r) {
    const Design d = design_args(X, w, r, "Hessian");
    const int B = block_rows(d.n, d.p);
    double* xt = vekra::scratch_doubles(static_cast<int64_t>(B) * d.p);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    hessian_kernel(d.X, d.w, d.r, d.n, d.p, B, xt, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Robust score s_j = sum_k (psi(z_k) z_k - 1) X[k,j], z_k = r_k sqrt(w_k).
VEKRA_ENTRY SEXP scoreR(SEXP X, SEXP w, SEXP r, SEXP method) {
    const Design d = design_args(X, w, r, "scoreR");
    const int code = vekra::int_scalar(method, "scoreR", "method");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score_robust_kernel(d.X, d.w, d.r, d.n, d.p, code, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Robust information H[j,l] = sum_k (psi'(z_k) z_k^2 + psi(z_k) z_k) X[k,j] X[k,l].
VEKRA_ENTRY SEXP HessianR(SEXP X, SEXP w, SEXP r, SEXP method) {
    const Design d = design_args(X, w, r, "HessianR");
    const int code = vekra::int_scalar(method, "HessianR", "method");
    const int B = block_rows(d.n, d.p);
    double* xt = vekra::scratch_doubles(static_cast<int64_t>(B) * d.p);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    hessian_robust_kernel(d.X, d.w, d.r, d.n, d.p, code, B, xt, REAL(result));
    Rf_unprotect(1);
    return result;
}
