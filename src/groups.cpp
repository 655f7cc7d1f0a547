// Group summaries of one response vector: group sums and means, residuals
// and fitted values, and the group kernels that the other modules share.
#include "vekra.h"

// ---------------------------------------------------------------------------
// Kernels

namespace vekra {

void zero_fill(double* x, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) x[i] = 0.0;
}

std::int64_t add_group_sums(const double* y, const int* codes, int n, int K,
                            double* sums) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        sums[c - 1] += y[i];
    }
    return kNoBadCode;
}

std::int64_t add_group_products(const double* y, const double* w, const int* codes, int n,
                                int K, double* sums) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        sums[c - 1] += y[i] * w[i];
    }
    return kNoBadCode;
}

// With and without the total, each its own loop, so that the loop carries
// no test beyond the code check.
namespace {

template <bool kTotal>
std::int64_t inverse_variance_loop(const double* y, const int* codes, int n, int K,
                                   const double* g, double* sums, double* total) noexcept {
    double t = kTotal ? *total : 0.0;
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        const double term = y[i] * g[c - 1];
        sums[c - 1] += term;
        if (kTotal) t += term;
    }
    if (kTotal) *total = t;
    return kNoBadCode;
}

}  // namespace

std::int64_t add_inverse_variance_sums(const double* y, const int* codes, int n, int K,
                                       const double* g, double* sums, double* total) noexcept {
    return total ? inverse_variance_loop<true>(y, codes, n, K, g, sums, total)
                 : inverse_variance_loop<false>(y, codes, n, K, g, sums, total);
}

const double* reciprocal_table(const double* v, int K, double d) {
    double* g = scratch_doubles(K);
    for (int k = 0; k < K; ++k) g[k] = guarded_recip(v[k], d);
    return g;
}

void divide_by_sizes(double* means, const int* sizes, int K) noexcept {
    for (int k = 0; k < K; ++k) means[k] = means[k] / static_cast<double>(sizes[k]);
}

std::int64_t residuals_from(const double* y, const double* b, const int* codes, int n, int K,
                            double* out) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        out[i] = y[i] - b[c - 1];
    }
    return kNoBadCode;
}

}  // namespace vekra

namespace {

using vekra::code_ok;
using vekra::kNoBadCode;
using vekra::zero_fill;

// sums[c_i - 1] += y_i * y_i
std::int64_t add_group_squares(const double* y, const int* codes, int n, int K,
                               double* sums) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        sums[c - 1] += y[i] * y[i];
    }
    return kNoBadCode;
}

// out[i] = b[c_i - 1] + e_i
std::int64_t fitted_from(const double* e, const double* b, const int* codes, int n, int K,
                         double* out) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        out[i] = b[c - 1] + e[i];
    }
    return kNoBadCode;
}

// Weighted residuals: A_k = sum y_i w_i, B_k = sum w_i, then
// out[i] = (s y_i) - ((A_k / B_k) s) with s = sqrt(w_i).
std::int64_t weighted_residuals(const double* y, const int* codes, int n, int K,
                                const double* w, double* A, double* B, double* out) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        A[c - 1] += y[i] * w[i];
        B[c - 1] += w[i];
    }
    for (int i = 0; i < n; ++i) {
        const int c = codes[i] - 1;
        const double s = std::sqrt(w[i]);
        out[i] = s * y[i] - (A[c] / B[c]) * s;
    }
    return kNoBadCode;
}

}  // namespace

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
    const char* fn = "Wymean";
    const int n = vekra::length_of(y, fn, "y");
    const double* py = vekra::real_arg(y, 0, fn, "y", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'y'");
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    const double* pv = vekra::real_arg(variances, K, fn, "variances", "one per group");
    const double* g = vekra::reciprocal_table(pv, K, 1.0);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = vekra::add_inverse_variance_sums(py, pc, n, K, g, r, nullptr);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, n, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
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
