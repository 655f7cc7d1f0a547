// Group kernels of one response vector, shared by the entry points and the
// routines of the R interface: plain loops over pointers, no R types, no
// allocation. Every sum starts from the value in its slot and takes the
// observations in ascending order; a kernel that indexes by code stops at
// the first code outside 1..K and returns its position (kNoBadCode when
// every code was valid).
#include "kernels.h"

#include <cmath>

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


std::int64_t add_group_sums_counts(const double* y, const int* codes, int n, int K,
                                   SumCount* groups) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        groups[c - 1].sum += y[i];
        ++groups[c - 1].count;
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
std::int64_t weighted_sums(const double* y, const int* codes, int n, int K, const double* w,
                           double* A, double* B) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i];
        if (!code_ok(c, K)) return i;
        A[c - 1] += y[i] * w[i];
        B[c - 1] += w[i];
    }
    return kNoBadCode;
}

// The codes were checked by weighted_sums.
void weighted_residuals_from(const double* y, const int* codes, int n, const double* w,
                             const double* A, const double* B, double* out) noexcept {
    for (int i = 0; i < n; ++i) {
        const int c = codes[i] - 1;
        const double s = std::sqrt(w[i]);
        out[i] = s * y[i] - (A[c] / B[c]) * s;
    }
}

std::int64_t weighted_residuals(const double* y, const int* codes, int n, int K,
                                const double* w, double* A, double* B, double* out) noexcept {
    const std::int64_t bad = weighted_sums(y, codes, n, K, w, A, B);
    if (bad == kNoBadCode) weighted_residuals_from(y, codes, n, w, A, B, out);
    return bad;
}

}  // namespace vekra
