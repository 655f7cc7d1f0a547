// The upper tail of the F distribution, for Welch's test of many features
// on worker threads: plain arithmetic, no state, nothing of R's.
//
// P(F > f) for F ~ F(d1, d2) is I_x(d2 / 2, d1 / 2), the regularized
// incomplete beta function at x = d2 / (d2 + d1 f). It is computed as
// x^a y^b / (a B(a, b)) (y = 1 - x, taken from f directly) times the
// continued fraction of I_x(a, b), evaluated by the forward recurrence of
// its convergents where it converges fast (x below (a + 1) / (a + b + 2)); above that, as
// 1 - I_y(b, a), which is then at least about 0.1, so the subtraction keeps
// the relative accuracy. The power terms and the beta function are taken
// in logarithms, with Stirling's series where an argument is 10 or more
// (so that lgamma's large terms, which would cancel, are never formed).
// Where the fraction has not converged within kMaxTerms terms, the degrees
// of freedom add up to more than kMostDf, or an argument is NaN or not
// positive, the result is NaN and the caller takes R's pf() on the main
// thread instead.
#include "kernels.h"

#include <limits>

namespace {

constexpr int kMaxTerms = 2000;
// Above this sum of the degrees of freedom the rounding of x alone moves the
// result by more than about 1e-13 (relative, about (df1 + df2) 2^-53).
constexpr double kMostDf = 2000.0;
constexpr double kLarge = 10.0;               // Stirling's series from here
constexpr double kHalfLog2Pi = 0.91893853320467274178;

// log Gamma(z) - ((z - 1/2) log z - z + log(2 pi) / 2) for z >= 10.
double stirling_rest(double z) noexcept {
    const double r = 1.0 / z, r2 = r * r;
    return r * (1.0 / 12.0 +
                r2 * (-1.0 / 360.0 +
                      r2 * (1.0 / 1260.0 +
                            r2 * (-1.0 / 1680.0 +
                                  r2 * (1.0 / 1188.0 +
                                        r2 * (-691.0 / 360360.0 + r2 * (1.0 / 156.0 + r2 * (-3617.0 / 122400.0))))))));
}

// log Gamma(z) for 0 < z < 10: Stirling's series at z + k >= 10, less the
// log of z (z + 1) ... (z + k - 1).
double log_gamma_small(double z) noexcept {
    double prod = 1.0, t = z;
    while (t < kLarge) prod = prod * t, t = t + 1.0;
    return (t - 0.5) * std::log(t) - t + kHalfLog2Pi + stirling_rest(t) - std::log(prod);
}

// t - log(1 + t) for t > -1, without the cancellation near 0: with
// r = t / (2 + t), log(1 + t) = 2 (r + r^3 / 3 + r^5 / 5 + ...) and t - 2r = t r.
double log1p_rest(double t) noexcept {
    if (std::fabs(t) > 0.5) return t - std::log1p(t);
    const double r = t / (2.0 + t), r2 = r * r;
    double term = r * r2, sum = 0.0;
    for (int k = 3; k < 60; k += 2) {
        const double add = term / k;
        sum = sum + add;
        if (std::fabs(add) <= 1e-17 * std::fabs(sum)) break;
        term = term * r2;
    }
    return t * r - 2.0 * sum;
}

// log(x^a y^b / B(a, b)), with y = 1 - x given on its own.
double log_power_over_beta(double a, double b, double x, double y) noexcept {
    const double lx = x < 0.5 ? std::log(x) : std::log1p(-y);
    const double ly = y < 0.5 ? std::log(y) : std::log1p(-x);
    const double lo = a < b ? a : b, hi = a < b ? b : a;
    if (lo >= kLarge) {
        // a log(x / x0) + b log(y / y0), x0 = a / (a + b): near x0 as
        // a u - a (u - log(1 + u)), u = x / x0 - 1, where a u = -b v is
        // taken from the smaller of x and y
        const double s = a + b;
        const double au = y <= x ? b - s * y : s * x - a;
        const double u = au / a, v = -au / b;
        const bool near_u = std::fabs(u) <= 0.5, near_v = std::fabs(v) <= 0.5;
        const double lx0 = a <= b ? std::log(a / s) : std::log1p(-b / s);
        const double ly0 = b <= a ? std::log(b / s) : std::log1p(-a / s);
        const double power =
            near_u && near_v ? -(a * log1p_rest(u) + b * log1p_rest(v))
                             : (near_u ? au - a * log1p_rest(u) : a * (lx - lx0)) +
                                   (near_v ? -au - b * log1p_rest(v) : b * (ly - ly0));
        return power + 0.5 * std::log(a / s * b) - kHalfLog2Pi -
               (stirling_rest(a) + stirling_rest(b) - stirling_rest(s));
    }
    double log_beta;
    if (hi < kLarge) {
        log_beta = log_gamma_small(a) + log_gamma_small(b) - log_gamma_small(a + b);
    } else {
        // log Gamma(hi) - log Gamma(lo + hi) by Stirling, without its large terms
        const double s = lo + hi;
        log_beta = log_gamma_small(lo) - lo * std::log(s) - (hi - 0.5) * std::log1p(lo / hi) + lo +
                   stirling_rest(hi) - stirling_rest(s);
    }
    return a * lx + b * ly - log_beta;
}

// The continued fraction of I_x(a, b) / (x^a y^b / (a B(a, b))),
// 1 / (1 + d1 / (1 + d2 / (1 + ...))), by the forward recurrence of its
// convergents A / B (rescaled now and then), or NaN if it has not converged.
double beta_fraction(double a, double b, double x) noexcept {
    const double s = a + b;
    double a_prev = 1.0, a_cur = 1.0, b_prev = 1.0, b_cur = 1.0 - s * x / (a + 1.0);
    double h = a_cur / b_cur;
    for (int m = 1; m <= kMaxTerms; ++m) {
        const double m2 = 2.0 * m;
        const double even = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
        const double odd = -(a + m) * (s + m) * x / ((a + m2) * (a + 1.0 + m2));
        double an = a_cur + even * a_prev, bn = b_cur + even * b_prev;
        a_prev = a_cur, b_prev = b_cur;
        a_cur = an, b_cur = bn;
        an = a_cur + odd * a_prev, bn = b_cur + odd * b_prev;
        a_prev = a_cur, b_prev = b_cur;
        a_cur = an, b_cur = bn;
        if (!(std::fabs(b_cur) < 1e150 && std::fabs(b_cur) > 1e-150)) {
            if (b_cur == 0.0 || !std::isfinite(b_cur)) break;
            const double r = 1.0 / b_cur;
            a_prev = a_prev * r, b_prev = b_prev * r, a_cur = a_cur * r, b_cur = 1.0;
        }
        const double next = a_cur / b_cur;
        if (std::fabs(next - h) < 1e-16 * std::fabs(next)) return next;
        h = next;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// I_x(a, b) for x below (a + 1) / (a + b + 2).
double beta_lower(double a, double b, double x, double y) noexcept {
    const double h = beta_fraction(a, b, x);
    if (std::isnan(h)) return h;
    return std::exp(log_power_over_beta(a, b, x, y)) * h / a;
}

}  // namespace

namespace vekra {

double f_upper_tail(double f, double df1, double df2) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(df1 > 0.0 && df2 > 0.0 && df1 + df2 <= kMostDf) || std::isnan(f)) return nan;
    if (f <= 0.0) return 1.0;
    if (f == std::numeric_limits<double>::infinity()) return 0.0;
    const double t = df1 * f;
    const double den = df2 + t;
    if (!std::isfinite(den)) return nan;
    const double x = df2 / den, y = t / den;
    const double a = 0.5 * df2, b = 0.5 * df1;
    if (x < (a + 1.0) / (a + b + 2.0)) return beta_lower(a, b, x, y);
    return 1.0 - beta_lower(b, a, y, x);
}

void f_upper_tails(const double* f, const double* df1, const double* df2, std::int64_t first,
                   std::int64_t last, double* p) noexcept {
    for (std::int64_t i = first; i < last; ++i) p[i] = f_upper_tail(f[i], df1[i], df2[i]);
}

}  // namespace vekra
