// Entry conventions (argument checks shared by every module) and the group
// summaries of one response vector: group sums and means, residuals and
// fitted values.
#include "vekra.h"

#include <climits>

namespace vekra {

// ---------------------------------------------------------------------------
// Argument checks. Messages name the entry point and the argument, say what
// was found and what is needed.

static const char* kind_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

int length_of(SEXP x) {
    const R_xlen_t len = Rf_xlength(x);
    if (len > INT_MAX) {
        Rf_error("vekra: a vector of %lld elements is longer than the 32-bit counts "
                 "of this library allow (at most %d)",
                 static_cast<long long>(len), INT_MAX);
    }
    return static_cast<int>(len);
}

static void need_length(SEXP x, std::int64_t need, const char* fn, const char* arg,
                        const char* why) {
    const R_xlen_t len = Rf_xlength(x);
    if (len < need) {
        Rf_error("%s: '%s' has %lld elements but %lld are needed (%s)", fn, arg,
                 static_cast<long long>(len), static_cast<long long>(need),
                 why ? why : "");
    }
}

const double* real_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                       const char* why) {
    if (TYPEOF(x) != REALSXP) {
        Rf_error("%s: '%s' must be a double vector, not %s", fn, arg, kind_name(x));
    }
    need_length(x, need, fn, arg, why);
    return REAL(x);
}

const int* int_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                   const char* why) {
    if (TYPEOF(x) != INTSXP) {
        Rf_error("%s: '%s' must be an integer vector, not %s", fn, arg, kind_name(x));
    }
    need_length(x, need, fn, arg, why);
    return INTEGER(x);
}

double real_scalar(SEXP x, const char* fn, const char* arg) {
    if (TYPEOF(x) != REALSXP) {
        Rf_error("%s: '%s' must be a double scalar, not %s", fn, arg, kind_name(x));
    }
    if (Rf_xlength(x) < 1) Rf_error("%s: '%s' is empty; a double scalar is needed", fn, arg);
    return REAL(x)[0];
}

int int_scalar(SEXP x, const char* fn, const char* arg) {
    if (TYPEOF(x) != INTSXP) {
        Rf_error("%s: '%s' must be an integer scalar, not %s", fn, arg, kind_name(x));
    }
    if (Rf_xlength(x) < 1) Rf_error("%s: '%s' is empty; an integer scalar is needed", fn, arg);
    return INTEGER(x)[0];
}

int count_scalar(SEXP x, const char* fn, const char* arg) {
    const int value = int_scalar(x, fn, arg);
    if (value == NA_INTEGER) Rf_error("%s: '%s' is NA; a count is needed", fn, arg);
    if (value < 0) Rf_error("%s: '%s' is %d; a count cannot be negative", fn, arg, value);
    return value;
}

void real_matrix_dims(SEXP x, const char* fn, const char* arg, int* nrow, int* ncol) {
    if (TYPEOF(x) != REALSXP) {
        Rf_error("%s: '%s' must be a double matrix, not %s", fn, arg, kind_name(x));
    }
    length_of(x);
    *nrow = Rf_nrows(x);
    *ncol = Rf_ncols(x);
}

void bad_code(const char* fn, const char* arg, const int* codes, std::int64_t pos, int K,
              const char* range) {
    const int code = codes[pos];
    char shown[16];
    if (code == NA_INTEGER) {
        snprintf(shown, sizeof shown, "NA");
    } else {
        snprintf(shown, sizeof shown, "%d", code);
    }
    if (K < 1) {
        Rf_error("%s: '%s'[%lld] is %s, but there are no groups (%d)%s", fn, arg,
                 static_cast<long long>(pos + 1), shown, K, range ? range : "");
    }
    Rf_error("%s: '%s'[%lld] is %s; group codes must lie in 1..%d%s", fn, arg,
             static_cast<long long>(pos + 1), shown, K, range ? range : "");
}

int checked_mul(int a, int b, const char* fn, const char* what) {
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    if (product > INT_MAX || product < INT_MIN) {
        Rf_error("%s: %s = %lld does not fit in a 32-bit integer", fn, what,
                 static_cast<long long>(product));
    }
    return static_cast<int>(product);
}

int checked_sub(int a, int b, const char* fn, const char* what) {
    const std::int64_t difference = static_cast<std::int64_t>(a) - b;
    if (difference > INT_MAX || difference < INT_MIN) {
        Rf_error("%s: %s = %lld does not fit in a 32-bit integer", fn, what,
                 static_cast<long long>(difference));
    }
    return static_cast<int>(difference);
}

}  // namespace vekra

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

// The reciprocal has one value per group, so it is tabulated once when the
// groups are few; the products, and so the sums, are the same bits. Each of
// the four cases (table or not, total or not) has its own loop, so that the
// loop carries no test beyond the code check.
namespace {

template <bool kTabulated, bool kTotal>
std::int64_t inverse_variance_loop(const double* y, const int* codes, int n, int K,
                                   const double* v, const double* table, double d,
                                   double* sums, double* total) noexcept {
    double t = kTotal ? *total : 0.0;
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        const double g = kTabulated ? table[c - 1] : guarded_recip(v[c - 1], d);
        const double term = y[i] * g;
        sums[c - 1] += term;
        if (kTotal) t += term;
    }
    if (kTotal) *total = t;
    return kNoBadCode;
}

}  // namespace

std::int64_t add_inverse_variance_sums(const double* y, const int* codes, int n, int K,
                                       const double* v, double d, double* sums,
                                       double* total) noexcept {
    constexpr int kTable = 1024;
    if (K <= kTable) {
        double table[kTable];
        for (int k = 0; k < K; ++k) table[k] = guarded_recip(v[k], d);
        return total ? inverse_variance_loop<true, true>(y, codes, n, K, v, table, d, sums, total)
                     : inverse_variance_loop<true, false>(y, codes, n, K, v, table, d, sums, total);
    }
    return total ? inverse_variance_loop<false, true>(y, codes, n, K, v, nullptr, d, sums, total)
                 : inverse_variance_loop<false, false>(y, codes, n, K, v, nullptr, d, sums, total);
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
    if (bad != kNoBadCode) vekra::bad_code("ymean", "codes", codes, bad, K, nullptr);
    vekra::divide_by_sizes(means, sizes, K);
}

// Group means as ymean, and each observation's residual from its group mean.
VEKRA_ENTRY void ymean1(double* y, int* ngroups, int* codes, int* nobs, int* sizes,
                        double* means, double* residuals) {
    const int K = *ngroups;
    const int n = *nobs;
    zero_fill(means, K);
    const std::int64_t bad = vekra::add_group_sums(y, codes, n, K, means);
    if (bad != kNoBadCode) vekra::bad_code("ymean1", "codes", codes, bad, K, nullptr);
    vekra::divide_by_sizes(means, sizes, K);
    vekra::residuals_from(y, means, codes, n, K, residuals);  // codes already checked
}

// ---------------------------------------------------------------------------
// .Call entry points. Each returns a fresh real vector, protected once.

// Per-group sums of w.
VEKRA_ENTRY SEXP sumweight(SEXP w, SEXP codes, SEXP ngroups) {
    const char* fn = "sumweight";
    const int n = vekra::length_of(w);
    const double* pw = vekra::real_arg(w, 0, fn, "w", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'w'");
    const int K = vekra::count_scalar(ngroups, fn, "K");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = vekra::add_group_sums(pw, pc, n, K, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

// Per-group sums of squares of w.
VEKRA_ENTRY SEXP w2(SEXP w, SEXP codes, SEXP ngroups) {
    const char* fn = "w2";
    const int n = vekra::length_of(w);
    const double* pw = vekra::real_arg(w, 0, fn, "w", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'w'");
    const int K = vekra::count_scalar(ngroups, fn, "K");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = add_group_squares(pw, pc, n, K, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

// Per-group sums of y_i / v_k (guarded reciprocal, default 1).
VEKRA_ENTRY SEXP Wymean(SEXP y, SEXP codes, SEXP ngroups, SEXP variances) {
    const char* fn = "Wymean";
    const int n = vekra::length_of(y);
    const double* py = vekra::real_arg(y, 0, fn, "y", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'y'");
    const int K = vekra::count_scalar(ngroups, fn, "K");
    const double* pv = vekra::real_arg(variances, K, fn, "v", "one variance per group");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    double* r = REAL(result);
    zero_fill(r, K);
    const std::int64_t bad = vekra::add_inverse_variance_sums(py, pc, n, K, pv, 1.0, r, nullptr);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, bad, K, nullptr);
    Rf_unprotect(1);
    return result;
}

// Shared by Yresid, resid and fittedvalue: y (or e) of length n, group values
// b whose length bounds the codes. Assigning every element outright gives the
// same result as zero-filling it first.
static SEXP per_observation(const char* fn, const char* yname, SEXP y, SEXP b, SEXP codes,
                            bool fitted) {
    const int n = vekra::length_of(y);
    const double* py = vekra::real_arg(y, 0, fn, yname, nullptr);
    const double* pb = vekra::real_arg(b, 0, fn, "b", nullptr);
    const int K = vekra::length_of(b);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", fitted ? "one per element of 'e'"
                                                                  : "one per element of 'y'");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    double* r = REAL(result);
    const std::int64_t bad = fitted ? fitted_from(py, pb, pc, n, K, r)
                                    : vekra::residuals_from(py, pb, pc, n, K, r);
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, bad, K, " (the length of 'b')");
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
    const int n = vekra::length_of(y);
    const double* py = vekra::real_arg(y, 0, fn, "y", nullptr);
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one per element of 'y'");
    const int K = vekra::count_scalar(ngroups, fn, "K");
    const double* pw = vekra::real_arg(w, n, fn, "w", "one weight per element of 'y'");
    SEXP A = Rf_protect(Rf_allocVector(REALSXP, K));
    SEXP B = Rf_protect(Rf_allocVector(REALSXP, K));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    zero_fill(REAL(A), K);
    zero_fill(REAL(B), K);
    const std::int64_t bad = weighted_residuals(py, pc, n, K, pw, REAL(A), REAL(B), REAL(result));
    if (bad != kNoBadCode) vekra::bad_code(fn, "codes", pc, bad, K, nullptr);
    Rf_unprotect(3);
    return result;
}
