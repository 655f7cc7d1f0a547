// Kernels of the one-way random-effects model with a variance per group
// (random-kernels.cpp): the ML, REML, Paule-Mandel and DerSimonian-Laird
// fits of features over their K group summaries, each feature on its own.
// No R types, no allocation: the caller gives every buffer.
#ifndef VEKRA_RANDOM_KERNELS_H
#define VEKRA_RANDOM_KERNELS_H

#include "kernels.h"

#include <cstdint>

namespace vekra {

// Method codes.
constexpr int kRandomREML = 0;
constexpr int kRandomML = 1;
constexpr int kRandomPM = 2;
constexpr int kRandomDL = 3;

// The scaled summaries of p features, K x p column-major: locations m;
// sums of squares S on d_k degrees of freedom (K) with sampling factors a,
// or, when S is null, the known variances q of the locations.
struct RandomData {
    const double* m;
    const double* S;
    const double* d;
    const double* a;
    const double* q;
    int K;
    std::int64_t p;
};

// Settings of a fit: the method, the Newton tolerance and the largest
// number of iterations (also of the root searches, whose relative
// tolerance is tol * 1e-2), and the chi^2_(K-1) quantiles whose Q-profile
// ends are wanted (q_upper for the lower end) and its median (the
// median-unbiased estimate of tau^2).
struct RandomSettings {
    int method;
    double tol;
    int maxit;
    double q_upper;
    double q_lower;
    double q_median;
};

// Per-feature results: kRandomValues values of feature j at
// out[j * kRandomValues + i] in the order of the enum, and the group
// variances of the likelihood fit at sig2[j * K + k].
enum RandomValue {
    kTau2 = 0,       // tau^2 of the likelihood fit (REML for PM and DL)
    kCriterion,      // its criterion
    kCriterion0,     // the criterion's maximum with tau^2 = 0
    kScore0,         // its derivative in tau^2 at tau^2 = 0
    kBoundary,       // 1 where tau^2 = 0 is the estimate
    kConverged,      // 1 where the estimating equations hold
    kIterations,
    kMomentTau2,     // tau^2 of PM or DL (NaN for ML and REML)
    kMomentConverged,
    kQLower,         // the Q-profile interval of tau^2
    kQUpper,
    kQMedian,        // where Q falls to its chi^2_(K-1) median
    kRandomValues
};

// Doubles of scratch one thread needs for K groups.
std::int64_t random_scratch(int K) noexcept;

// Fits features [j0, j1) into out and sig2, with `scratch` of
// random_scratch(K) doubles.
void random_fit_features(const RandomData& data, const RandomSettings& set, std::int64_t j0,
                         std::int64_t j1, double* scratch, double* out, double* sig2) noexcept;

// The inference of features [j0, j1) at tau^2 = T[j] and group variances
// sig2 (K x p; ignored for known variances): kInferenceValues values of
// feature j at out[j * kInferenceValues + i], and per group the relative
// weights w_k / W, the variances of the locations q_k and (sums of squares
// only) the inverse expected information of sigma_k^2 (REML's where reml).
enum InferenceValue {
    kMu = 0,          // sum_k w_k m_k / W
    kW,               // W = sum_k 1 / (T + q_k)
    kQkh,             // sum_k w_k (m_k - mu)^2 / (K - 1), Knapp-Hartung's factor
    kQ,               // Cochran's Q with the within variances of the locations
    kTypical,         // the typical within variance of I^2
    kVarTau2,         // the inverse expected information of tau^2
    kMeanOfMeans,     // the mean of the m_k
    kVarOfMeans,      // their variance
    kWelchF,          // Welch's F of equal means (NaN for known variances)
    kWelchDf2,        // its denominator degrees of freedom
    kSumLogA,         // sum_k log a_k (0 for known variances)
    kInferenceValues
};

void random_inference_features(const RandomData& data, bool reml, const double* T, const double* sig2,
                               std::int64_t j0, std::int64_t j1, double* out, double* weights,
                               double* qv, double* var_sigma2) noexcept;

// The per-group results of features [j0, j1) in the data's units, in
// place of the scaled ones: with c2 = units[j]^2, qv times c2 (the
// variances of the locations) and, for sums of squares, sigma2 = sig2 c2,
// within = S / d c2 and se_sigma2, which holds the inverse information of
// the group variances on entry: its root times c2, or with `moment`
// (moment estimates sig2 = S / d) sig2 sqrt(2 / d) c2.
void inference_in_units(const RandomData& data, const double* sig2, const double* units, bool moment,
                        std::int64_t j0, std::int64_t j1, double* qv, double* se_sigma2, double* sigma2,
                        double* within) noexcept;

}  // namespace vekra

#endif

#ifndef VEKRA_RANDOM_CALIBRATION
#define VEKRA_RANDOM_CALIBRATION
namespace vekra {
// The critical value of |mean(m) - mu| / (sd(m) / sqrt(K)) when the K
// locations m_k ~ N(mu, v_k) are independent: the order statistic `rank`
// (1-based) of that statistic over B draws m_k = z_bk sqrt(v_k), z B x K
// standard normal draws shared by every feature, z2 their squares, reach
// from draw_reach() (or null). NaN where a variance is not usable or all
// are 0; a feature whose K variances are one positive value takes `equal`
// (the critical value at unit variances, unless it is NaN). Scratch of
// B - rank + 1 + K doubles.
double mean_critical_value(const double* v, int K, const double* z, const double* z2, const double* reach,
                           int B, int rank, double equal, double* scratch) noexcept;

// The same for features [j0, j1) of the K x p variances v, into crit.
void mean_critical_values(const double* v, int K, const double* z, const double* z2, const double* reach,
                          int B, int rank, double equal, std::int64_t j0, std::int64_t j1, double* scratch,
                          double* crit) noexcept;

// reach[b] = the largest |sum_k z_kb'| / sqrt(sum_k z2_kb') over draws
// b' >= b (B doubles): with the draws in decreasing order of that ratio,
// it lets a search stop at the first draw past which none can enter.
void draw_reach(const double* z, const double* z2, int B, int K, double* reach) noexcept;

// re_scale() of one feature (m, S, d, a with q null, or m, q with S null)
// after random_core_fit()'s treatment of a feature with a sum of squares
// that is not positive or not finite (*flat = 1: every S_k taken as 1 and
// every m_k as 0): the scaled locations ms, sums of squares Ss (or known
// variances qs), *ref and *scale, and means, the locations times `unit`.
// False, with nothing else defined, where a precision is NaN (re_scale()'s
// maxima and minima are then R's).
bool scale_feature(const double* m, const double* S, const double* d, const double* a, const double* q,
                   double unit, int K, double* ms, double* Ss, double* qs, double* means, double* ref,
                   double* scale, int* flat) noexcept;

// re_moderated() of one feature plus tau^2 `between`, into v (K): the
// within variances S_k / d_k of the locations with the spread of their
// logs (less `bias`, digamma(d_k / 2) - log(d_k / 2)) shrunk by the part
// that their sampling noise (`trigamma_mean`, the mean of
// trigamma(d_k / 2)) explains, times a_k.
void moderated_variances(const double* S, const double* d, const double* a, const double* bias,
                         double trigamma_mean, double between, int K, double* v) noexcept;
}  // namespace vekra
#endif
