// Kernels of robust M-estimation: Huber and biweight weights, the
// proposal-2 and biweight scale updates, the robust objective and the
// variance factor of an M-estimate.
#include "kernels.h"

#include <cmath>

// Kernels: no R types, no allocation. Sums start at +0.0 and take the
// observations in ascending order. The cut-off tests are written out where
// they differ from the shared family functions (|r| against s*k rather than
// |r/s| against k); ties and NaN fall on the side that each comment states.

namespace vekra {

// w_i = k / |r_i / s| when |r_i| > s*k, else 1 (ties and NaN give 1).
void huber_weights(const double* r, int n, double s, double k, double* w) noexcept {
    const double bound = s * k;
    for (int i = 0; i < n; ++i) {
        w[i] = std::fabs(r[i]) > bound ? k / std::fabs(r[i] / s) : 1.0;
    }
}

// w_i = 2.5 / |x_i| when |x_i| > 2.5, else 1 (ties and NaN give 1).
void huber_weights_standardized(const double* x, int n, double* w) noexcept {
    for (int i = 0; i < n; ++i) w[i] = huber_weight(x[i], 2.5);
}

// w_i = (1 - u^2)^2 with u = r_i / (s*c) when s*c > |r_i|, else 0
// (ties, NaN residuals and a NaN or non-positive s*c give 0).
void biweight_weights(const double* r, int n, double s, double c, double* w) noexcept {
    for (int i = 0; i < n; ++i) {
        const double bound = s * c;
        w[i] = bound > std::fabs(r[i]) ? biweight_weight(r[i] / bound) : 0.0;
    }
}

// E[psi_H(Z)^2] for standard normal Z from the chi-square probabilities
// P3 = P(chi2_3 <= k^2), P1 = P(chi2_1 <= k^2): P3 + (1 - P1) k^2.
double huber_beta(double k2, double P3, double P1) noexcept {
    return P3 + (1.0 - P1) * k2;
}

// E[rho_B(Z/c)] = 3 P3/c^2 - 9 P5/c^4 + 15 P7/c^6 + 2 (1 - Phi(c)), with
// P_d = P(chi2_d <= c^2); the powers of c by repeated multiplication.
double biweight_beta(double c, double P3, double P5, double P7, double Phi) noexcept {
    const double c2 = c * c;
    const double c4 = ((c * c) * c) * c;
    const double c6 = ((((c * c) * c) * c) * c) * c;
    return (3.0 / c2) * P3 - 9.0 * P5 / c4 + 15.0 * P7 / c6 + 2.0 * (1.0 - Phi);
}

// Proposal 2: A = sum of the squares of the residuals clipped to [s*(-k), s*k],
// over (n-p) beta.
double huber_scale_step(const double* r, int n, int dof, double s, double k,
                        double beta) noexcept {
    const double lo = s * (-k);
    const double hi = s * k;
    double A = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = huber_psi(r[i], lo, hi);
        A = v * v + A;
    }
    return A / (static_cast<double>(dof) * beta);
}

// Biweight M-scale. Observations with |r_i| > s*c count m; the others
// (NaN included) enter the cubic in t = 1/s_new^2
//   A6 t^3 + A4 t^2 + A2 t + (m - (n-p) beta) = 0,  y = r_i / c,
// A6 = sum y^6, A4 = -3 sum y^4, A2 = 3 sum y^2, solved by Cardano's formula
// with pow(., 1/3), which is NaN for a negative base.
double biweight_scale_step(const double* r, int n, int dof, double s, double c,
                           double beta) noexcept {
    const double bound = s * c;
    double m = 0.0, A2 = 0.0, A4 = 0.0, A6 = 0.0;
    for (int i = 0; i < n; ++i) {
        if (std::fabs(r[i]) > bound) {
            m = m + 1.0;
        } else {
            const double y = r[i] / c;
            A6 = A6 + std::pow(y, 6);
            A4 = A4 + std::pow(y, 4) * (-3.0);
            A2 = A2 + (y * y) * 3.0;
        }
    }
    const double df = static_cast<double>(dof);
    // Depressed cubic z^3 + g z + h = 0 with t = z - A4/(3 A6).
    const double q = A4 / A6;
    const double g = A2 / A6 - (q * q) * (1.0 / 3.0);
    const double h = (m - df * beta) / A6 - (A2 * A4) / (3.0 * A6 * A6) +
                     (2.0 * A4 * A4 * A4) / (27.0 * A6 * A6 * A6);
    const double D = h * h * 0.25 + g * g * g / 27.0;
    const double third = 0.3333333333333333;
    const double z = std::pow(std::sqrt(D) - h * 0.5, third) -
                     std::pow(h * 0.5 + std::sqrt(D), third);
    const double t = z - A4 / (3.0 * A6);
    return 1.0 / std::sqrt(t);
}

// sqrt of the summed objective terms. Huber: (r/s)^2/2 inside, c|r/s| - c^2/2
// outside; biweight: (1 - w_B(u))^3 inside with u = r/(c s), 1 outside.
// Outside is |r| > s*c; other method codes sum nothing.
double robust_objective(const double* r, int n, double s, double c, int method) noexcept {
    const double bound = s * c;
    double R = 0.0;
    if (method == kHuber) {
        for (int i = 0; i < n; ++i) {
            const double x = r[i] / s;
            R += std::fabs(r[i]) > bound ? huber_rho_outside(x, c)
                                         : huber_rho_inside(x);
        }
    } else if (method == kBiweight) {
        for (int i = 0; i < n; ++i) {
            R += std::fabs(r[i]) > bound ? 1.0 : biweight_obj_term(r[i] / (c * s));
        }
    }
    return std::sqrt(R);
}

namespace {

// psi' of observation i under the method; outside is |r/s| > c.
inline double robust_dpsi(double r, double s, double c, int method) noexcept {
    const double x = r / s;
    if (method == kHuber) return huber_dpsi(x, c);
    return std::fabs(x) > c ? 0.0 : biweight_dpsi(r / (c * s));
}

// psi^2 of observation i under the method; outside is |r/s| > c.
inline double robust_psi2(double r, double s, double c, int method) noexcept {
    const double x = r / s;
    if (method == kHuber) return std::fabs(x) > c ? c * c : (r * r) / (s * s);
    if (std::fabs(x) > c) return 0.0;
    const double psi = biweight_psi(x, r / (c * s));
    return psi * psi;
}

}  // namespace

// K^2 e with d = mean psi', e = sum psi^2 / ((n-p) d^2),
// K = 1 + (p/n) (S / (n d^2)), S = sum (psi'_i - d)^2. Other method codes
// leave d = e = S = 0, and the result is NaN.
double m_variance_factor(const double* r, int n, int p, int dof, double c, double s,
                         int method) noexcept {
    const double nn = static_cast<double>(n);
    double d = 0.0, e = 0.0, S = 0.0;
    if (method == kHuber || method == kBiweight) {
        double D = 0.0, E = 0.0;
        for (int i = 0; i < n; ++i) {
            D += robust_dpsi(r[i], s, c, method);
            E += robust_psi2(r[i], s, c, method);
        }
        d = D / nn;
        e = E / (static_cast<double>(dof) * d * d);
        for (int i = 0; i < n; ++i) {
            const double dev = robust_dpsi(r[i], s, c, method) - d;
            S += dev * dev;
        }
    }
    const double K = 1.0 + (static_cast<double>(p) / nn) * (S / (nn * d * d));
    return K * K * e;
}

}  // namespace vekra
