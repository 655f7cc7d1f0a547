// The one-way fit of many responses: per-feature group summaries of a
// response block, and per-feature statistics from K x p summaries.
//
// Every feature's numbers depend on that feature alone, computed in one
// fixed order, so they are the same bits at any thread count, in a block of
// any width and in a single-response fit. Threads split the features into
// contiguous ranges; the features go in rounds, and between rounds the main
// thread checks for a user interrupt. Worker threads call nothing of R's:
// the p-values are f_upper_tail()'s, and the few it leaves to Rf_pf (which
// may warn) are taken on the main thread after the parallel region; errors are raised by R after the routine has
// returned, from what the routine reports.
#include "vekra.h"

#include <Rmath.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

using vekra::start_team;

inline std::int64_t at(std::int64_t j, std::int64_t n) noexcept { return j * n; }

// Features per thread and round, and the smallest share of a thread.
constexpr std::int64_t kRoundElements = 1 << 21;   // response elements a thread reads per round
constexpr std::int64_t kSummaryGrain = 1 << 15;    // response elements per thread at least
constexpr std::int64_t kRoundFeatures = 1 << 14;   // features a thread tests per round
constexpr std::int64_t kStatsGrain = 256;          // features per thread at least
constexpr std::int64_t kTailGrain = 256;           // F tails per thread at least
// The fit in one pass: summaries, then statistics, of this many features at
// a time (their response and summaries stay in cache between the two), and
// the statistics of a feature counted as this many response elements of work.
constexpr int kChunkFeatures = 256;
constexpr std::int64_t kStatsElements = 192;
// Work a thread of the one-pass fit takes at least (about 0.3 ms here, ten
// times the cost of opening a region). On a machine whose other cores are
// busy a region waits for a thread that finds no core: there, fewer threads
// (vekra_threads()) do better.
constexpr std::int64_t kFitGrain = 1 << 17;
// Scratch of the statistics of a feature, in units of K doubles.
constexpr int kStatsScratch = 5;

int feature_threads(int requested, int p, std::int64_t work, std::int64_t grain) noexcept {
    const int t = vekra::thread_count(requested, work, grain);
    return t < p ? t : (p > 0 ? p : 1);
}

// Runs body(f0, f1) over [0, p) in rounds of `per_thread` features a
// thread; returns the lowest position any body reported (or LLONG_MAX).
template <class Body>
std::int64_t by_features(int p, std::int64_t per_thread, int threads, Body&& body) {
    const std::int64_t round = std::max<std::int64_t>(1, per_thread) * threads;
    std::int64_t first = LLONG_MAX;
    for (std::int64_t j0 = 0; j0 < p; j0 += round) {
        const int lo = static_cast<int>(j0);
        const int hi = static_cast<int>(std::min<std::int64_t>(p, j0 + round));
        if (threads == 1) {
            first = std::min(first, body(lo, hi));
        } else {
#ifdef _OPENMP
#pragma omp parallel num_threads(start_team(threads))
            {
                const std::int64_t t = omp_get_thread_num(), T = omp_get_num_threads();
                const int a = static_cast<int>(lo + (hi - lo) * t / T);
                const int b = static_cast<int>(lo + (hi - lo) * (t + 1) / T);
                const std::int64_t found = a < b ? body(a, b) : LLONG_MAX;
                if (found != LLONG_MAX) {
#pragma omp critical(vekra_oneway_first)
                    if (found < first) first = found;
                }
            }
#else
            first = std::min(first, body(lo, hi));
#endif
        }
        if (hi < p) R_CheckUserInterrupt();
    }
    return first;
}

// Runs body(f0, f1) over [0, p) in pieces of at most `chunk` features,
// handed to the threads as they come free (a thread whose core is taken by
// another process holds up the others by one piece at most), in rounds of
// `per_thread` features a thread; returns the lowest position any body
// reported (or LLONG_MAX).
template <class Body>
std::int64_t by_chunks(int p, std::int64_t per_thread, int threads, int chunk, Body&& body) {
    const std::int64_t round = std::max<std::int64_t>(chunk, per_thread) * threads;
    std::int64_t first = LLONG_MAX;
    for (std::int64_t j0 = 0; j0 < p; j0 += round) {
        const int lo = static_cast<int>(j0);
        const int hi = static_cast<int>(std::min<std::int64_t>(p, j0 + round));
        const int pieces = (hi - lo + chunk - 1) / chunk;
        if (threads == 1) {
            for (int c = 0; c < pieces; ++c) {
                first = std::min(first, body(lo + c * chunk, std::min(hi, lo + (c + 1) * chunk)));
            }
        } else {
#ifdef _OPENMP
#pragma omp parallel num_threads(start_team(threads))
            {
                std::int64_t found = LLONG_MAX;
#pragma omp for schedule(dynamic, 1) nowait
                for (int c = 0; c < pieces; ++c) {
                    found = std::min(found, body(lo + c * chunk, std::min(hi, lo + (c + 1) * chunk)));
                }
                if (found != LLONG_MAX) {
#pragma omp critical(vekra_oneway_first)
                    if (found < first) first = found;
                }
            }
#else
            for (int c = 0; c < pieces; ++c) {
                first = std::min(first, body(lo + c * chunk, std::min(hi, lo + (c + 1) * chunk)));
            }
#endif
        }
        if (hi < p) R_CheckUserInterrupt();
    }
    return first;
}

// ---------------------------------------------------------------------------
// Summaries. Cell (k, j) of the K x p results lies at k + j K. The means are
// ascending sums divided by the group size (converted exactly to double),
// the sums of squares ascending sums of (y - mean)^2, each difference rounded
// before it is squared: the bits of bmean_call and block_rss_call.
//
// Finiteness: when every group mean of a feature is finite, so is every one
// of its values (an infinite or NaN value makes its group's sum infinite or
// NaN); only a feature with a mean that is not finite is searched for the
// value that is not, which a finite feature whose sums overflowed lacks.

// The first value of y[0], y[step], ... y[(n - 1) step] that is not
// finite, or -1.
std::int64_t first_not_finite(const double* y, int n, std::int64_t step) noexcept {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(y[i * step])) return i;
    }
    return -1;
}

// Means from sums in place; whether every mean is finite.
bool divide_sums(double* m, const double* sizes, int K) noexcept {
    bool finite = true;
    for (int k = 0; k < K; ++k) {
        m[k] = m[k] / sizes[k];
        finite = finite && std::isfinite(m[k]);
    }
    return finite;
}

// The observations as runs of equal group codes: run r holds observations
// start[r] .. start[r + 1] - 1, of group code[r] (0-based).
struct Runs {
    const int *start, *code;
    int count;
};

// The runs of codes[0 .. n - 1] (already checked), in R_alloc scratch.
Runs code_runs(const int* codes, int n) {
    int count = 0;
    for (int i = 0; i < n; ++i) count += i == 0 || codes[i] != codes[i - 1];
    int* start = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(count) + 1, sizeof(int)));
    int* code = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(count) + 1, sizeof(int)));
    int r = 0;
    for (int i = 0; i < n; ++i) {
        if (i == 0 || codes[i] != codes[i - 1]) start[r] = i, code[r] = codes[i] - 1, ++r;
    }
    start[count] = n;
    return Runs{start, code, count};
}

// Features in columns: Y is n x p. Q columns go through the rows together,
// so that Q independent sums are in flight, each kept in a register over a
// run of observations of one group (each cell still takes its rows in
// ascending order).
template <int Q>
bool column_group(const double* Y, int n, const Runs& runs, int K, const double* sizes, int j,
                  double* M, double* R) noexcept {
    const double* y[Q];
    double *m[Q], *r[Q];
    for (int q = 0; q < Q; ++q) {
        y[q] = Y + at(j + q, n);
        m[q] = M + at(j + q, K);
        r[q] = R + at(j + q, K);
    }
    double acc[Q], centre[Q];
    for (int u = 0; u < runs.count; ++u) {
        const int c = runs.code[u];
        for (int q = 0; q < Q; ++q) acc[q] = m[q][c];
        for (int i = runs.start[u]; i < runs.start[u + 1]; ++i) {
            for (int q = 0; q < Q; ++q) acc[q] += y[q][i];
        }
        for (int q = 0; q < Q; ++q) m[q][c] = acc[q];
    }
    bool finite = true;
    for (int q = 0; q < Q; ++q) finite = divide_sums(m[q], sizes, K) && finite;
    for (int u = 0; u < runs.count; ++u) {
        const int c = runs.code[u];
        for (int q = 0; q < Q; ++q) acc[q] = r[q][c], centre[q] = m[q][c];
        for (int i = runs.start[u]; i < runs.start[u + 1]; ++i) {
            for (int q = 0; q < Q; ++q) {
                const double d = y[q][i] - centre[q];
                acc[q] += d * d;
            }
        }
        for (int q = 0; q < Q; ++q) r[q][c] = acc[q];
    }
    return finite;
}

// Columns j0..j1 - 1: eight at a time, then four, then one; returns the
// position of the first value that is not finite (or LLONG_MAX).
std::int64_t column_summaries(const double* Y, int n, const Runs& runs, int K,
                              const double* sizes, int j0, int j1, double* M, double* R) noexcept {
    std::int64_t first = LLONG_MAX;
    for (std::int64_t c = at(j0, K); c < at(j1, K); ++c) M[c] = 0.0, R[c] = 0.0;
    int j = j0;
    while (j < j1) {
        const int Q = j + 8 <= j1 ? 8 : j + 4 <= j1 ? 4 : 1;
        const bool finite = Q == 8   ? column_group<8>(Y, n, runs, K, sizes, j, M, R)
                            : Q == 4 ? column_group<4>(Y, n, runs, K, sizes, j, M, R)
                                     : column_group<1>(Y, n, runs, K, sizes, j, M, R);
        if (!finite && first == LLONG_MAX) {
            for (int q = 0; q < Q && first == LLONG_MAX; ++q) {
                const std::int64_t i = first_not_finite(Y + at(j + q, n), n, 1);
                if (i >= 0) first = at(j + q, n) + i;
            }
        }
        j += Q;
    }
    return first;
}

// Features in rows: Y is p x n, feature f of sample i at f + i p, read in
// place; each cell takes the samples of its group in ascending order.
std::int64_t row_summaries(const double* Y, int p, int n, const int* codes, int K,
                           const double* sizes, int f0, int f1, double* M, double* R) noexcept {
    for (std::int64_t c = at(f0, K); c < at(f1, K); ++c) M[c] = 0.0, R[c] = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* x = Y + at(i, p);
        double* m = M + (codes[i] - 1);
        for (int f = f0; f < f1; ++f) m[at(f, K)] += x[f];
    }
    std::int64_t first = LLONG_MAX;
    for (int f = f0; f < f1; ++f) {
        if (!divide_sums(M + at(f, K), sizes, K) && first == LLONG_MAX) {
            const std::int64_t i = first_not_finite(Y + f, n, p);
            if (i >= 0) first = at(f, n) + i;
        }
    }
    for (int i = 0; i < n; ++i) {
        const double* x = Y + at(i, p);
        const double* m = M + (codes[i] - 1);
        double* r = R + (codes[i] - 1);
        for (int f = f0; f < f1; ++f) {
            const double d = x[f] - m[at(f, K)];
            r[at(f, K)] += d * d;
        }
    }
    return first;
}

// s[f] += x[f], and q[f] += (x[f] - s[f])^2 (the difference rounded before
// it is squared), for f < w: element by element, two at a time where the
// compiler has vector types, with the bits of the plain loop.
#if defined(__GNUC__)
typedef double double2 __attribute__((vector_size(16)));
inline double2 load2(const double* x) noexcept {
    double2 v;
    __builtin_memcpy(&v, x, sizeof v);
    return v;
}
inline void store2(double* x, double2 v) noexcept { __builtin_memcpy(x, &v, sizeof v); }
#endif

inline void add_row(double* __restrict s, const double* __restrict x, int w) noexcept {
    int f = 0;
#if defined(__GNUC__)
    for (; f + 2 <= w; f += 2) store2(s + f, load2(s + f) + load2(x + f));
#endif
    for (; f < w; ++f) s[f] += x[f];
}

inline void add_squares(double* __restrict q, const double* __restrict x, const double* __restrict s,
                        int w) noexcept {
    int f = 0;
#if defined(__GNUC__)
    for (; f + 2 <= w; f += 2) {
        const double2 d = load2(x + f) - load2(s + f);
        store2(q + f, load2(q + f) + d * d);
    }
#endif
    for (; f < w; ++f) {
        const double d = x[f] - s[f];
        q[f] += d * d;
    }
}

// Features in rows, f0..f1 - 1 (at most kChunkFeatures of them): as
// row_summaries, with the sums of each group kept in a contiguous row of
// the scratch S (2 K (f1 - f0) doubles), so that a sample's values are added
// to its group's sums along the features, with the same sums in the same
// order; the results are then copied into the K x p layout.
std::int64_t row_chunk_summaries(const double* Y, int p, int n, const int* codes, int K,
                                 const double* sizes, int f0, int f1, double* S, double* M,
                                 double* R) noexcept {
    const int w = f1 - f0;
    double* sums = S;
    double* squares = S + static_cast<std::int64_t>(K) * w;
    for (std::int64_t c = 0; c < 2 * static_cast<std::int64_t>(K) * w; ++c) S[c] = 0.0;
    for (int i = 0; i < n; ++i) {
        // the segments of the samples' rows are far apart: ask for the one
        // two samples on while this one is summed
        if (i + 2 < n) {
            const double* ahead = Y + at(i + 2, p) + f0;
            for (int f = 0; f < w; f += 8) __builtin_prefetch(ahead + f);
        }
        add_row(sums + at(codes[i] - 1, w), Y + at(i, p) + f0, w);
    }
    for (int k = 0; k < K; ++k) {
        double* s = sums + at(k, w);
        for (int f = 0; f < w; ++f) s[f] = s[f] / sizes[k];
    }
    for (int i = 0; i < n; ++i) {
        add_squares(squares + at(codes[i] - 1, w), Y + at(i, p) + f0, sums + at(codes[i] - 1, w), w);
    }
    std::int64_t first = LLONG_MAX;
    for (int f = 0; f < w; ++f) {
        double* m = M + at(f0 + f, K);
        double* r = R + at(f0 + f, K);
        bool finite = true;
        for (int k = 0; k < K; ++k) {
            m[k] = sums[at(k, w) + f];
            r[k] = squares[at(k, w) + f];
            finite = finite && std::isfinite(m[k]);
        }
        if (!finite && first == LLONG_MAX) {
            const std::int64_t i = first_not_finite(Y + f0 + f, n, p);
            if (i >= 0) first = at(f0 + f, n) + i;
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// Statistics of one feature from its K locations m, variances of the
// locations v (those of the centre) and w (those of Welch's test), and the
// group sizes; every sum over groups ascending. The formulas and their
// scaled form are those of equal_inference(), precision_inference() and
// welch_columns() in R/oneway-inference.R.

struct Out {
    double *effects, *se, *df;              // K per feature
    double *grand_mean, *grand_se, *grand_df, *weights_var, *F, *df2, *p;  // one per feature
};

// Scratch of kStatsScratch K doubles per thread. Each quotient is taken
// once and kept for its second use; lambda and 1 - lambda come with the
// group sizes (see size_table).
void equal_stats(const double* m, const double* v, const double* n, const double* dof,
                 const double* lambda, const double* keep, int K, double* s, double* e, double* se,
                 double* df, double* gm, double* gse, double* gdf) noexcept {
    double vmax = v[0];
    for (int k = 1; k < K; ++k) vmax = std::max(vmax, v[k]);
    double* r = s;
    double* rm = s + K;
    double* rK = s + 2 * K;
    double* obK = s + 3 * K;
    double* ob2 = s + 4 * K;
    double centre = 0.0, per_obs_sum = 0.0;
    for (int k = 0; k < K; ++k) {
        r[k] = v[k] / vmax;
        centre += m[k];
        rm[k] = std::log(r[k] * n[k]);
        per_obs_sum += rm[k];
    }
    centre = centre / K;
    const double per_obs_mean = per_obs_sum / K;
    const double own_c = (1.0 - 1.0 / K) * (1.0 - 1.0 / K);
    const double K2 = static_cast<double>(K) * K;
    double other_r = 0.0, other_b = 0.0, other_sq = 0.0, sum_r = 0.0, sum_rm = 0.0, sum_rm2 = 0.0;
    for (int k = 0; k < K; ++k) {
        rm[k] = std::exp(keep[k] * rm[k] + lambda[k] * per_obs_mean) / n[k];
        rK[k] = r[k] / K2;
        other_r += rK[k];
        obK[k] = rm[k] / K2;
        other_b += obK[k];
        ob2[k] = obK[k] * obK[k] / dof[k];
        other_sq += ob2[k];
        sum_r += r[k];
        sum_rm += rm[k];
        sum_rm2 += rm[k] * rm[k] / dof[k];
    }
    const double root = std::sqrt(vmax);
    for (int k = 0; k < K; ++k) {
        e[k] = m[k] - centre;
        const double a = own_c * r[k] + other_r - rK[k];
        se[k] = std::sqrt(a) * root;
        const double own_b = own_c * rm[k];
        const double b = own_b + other_b - obK[k];
        const double den = own_b * own_b / dof[k] + other_sq - ob2[k];
        df[k] = b * b / den;
    }
    *gm = centre;
    *gse = std::sqrt(sum_r) / K * root;
    *gdf = sum_rm * sum_rm / sum_rm2;
}

// The precision-weighted mean of m with weights 1 / v, taken about the
// location of the most precise group (the first of ties); h gets the
// normalized weights, *vmin_out and *Q_out the smallest variance and the
// sum of the scaled weights.
double weighted_centre(const double* m, const double* v, int K, double* h, double* vmin_out,
                       double* Q_out) noexcept {
    double vmin = v[0];
    for (int k = 1; k < K; ++k) vmin = std::min(vmin, v[k]);
    double Q = 0.0;
    int top = 0;
    for (int k = 0; k < K; ++k) {
        h[k] = 1.0 / (v[k] / vmin);
        Q += h[k];
        if (h[k] > h[top]) top = k;
    }
    for (int k = 0; k < K; ++k) h[k] = h[k] / Q;
    const double ref = m[top];
    double shift = 0.0;
    for (int k = 0; k < K; ++k) shift += h[k] * (m[k] - ref);
    *vmin_out = vmin;
    *Q_out = Q;
    return ref + shift;
}

void precision_stats(const double* m, const double* v, const double* dof, const double* two_dof, int K,
                     double* s, double* e, double* se, double* df, double* gm, double* gse,
                     double* gdf, double* wv) noexcept {
    double* h = s;
    double* oW = s + K;
    double* o2 = s + 2 * K;
    double vmin = 0.0, Q = 0.0;
    const double theta = weighted_centre(m, v, K, h, &vmin, &Q);
    double vmax = v[0];
    for (int k = 1; k < K; ++k) vmax = std::max(vmax, v[k]);
    const double root = std::sqrt(vmax);
    const double inv_W = (vmin / vmax) / Q;
    double second = 0.0, first = 0.0, other = 0.0, other_sq = 0.0, hh = 0.0;
    for (int k = 0; k < K; ++k) {
        e[k] = m[k] - theta;
        const double z = e[k] / root;
        second += h[k] * (1.0 - h[k]) / dof[k];
        first += h[k] * h[k] * two_dof[k] * (z * z);
        oW[k] = h[k] * inv_W;
        other += oW[k];
        o2[k] = oW[k] * oW[k] / dof[k];
        other_sq += o2[k];
        hh += h[k] * h[k] / dof[k];
    }
    const double extra = 2.0 * inv_W * second + first;
    for (int k = 0; k < K; ++k) {
        const double r = v[k] / vmax;
        se[k] = std::sqrt(std::max(r - inv_W, 0.0) + extra) * root;
        const double own = (1.0 - h[k]) * (1.0 - h[k]) * r;
        const double num = own + (other - oW[k]);
        const double den = own * own / dof[k] + (other_sq - o2[k]);
        df[k] = num * num / den;
    }
    *gm = theta;
    *gse = std::sqrt(inv_W + extra) * root;
    *gdf = 1.0 / hh;
    *wv = extra * vmax;
}

// Welch's F and its second df; the p-value is welch_p_values()'.
void welch_stats(const double* m, const double* w, const double* n, int K, double* s, double* F,
                 double* df2) noexcept {
    double* h = s;
    double vmin = 0.0, Q = 0.0;
    const double centre = weighted_centre(m, w, K, h, &vmin, &Q);
    double z2 = 0.0, lambda = 0.0;
    for (int k = 0; k < K; ++k) {
        const double z = (m[k] - centre) / std::sqrt(w[k]);
        z2 += z * z;
        lambda += (1.0 - h[k]) * (1.0 - h[k]) / (n[k] - 1.0);
    }
    const double Kd = K;
    *F = z2 / (Kd - 1.0) / (1.0 + 2.0 * (Kd - 2.0) * lambda / (Kd * Kd - 1.0));
    *df2 = (Kd * Kd - 1.0) / (3.0 * lambda);
}

// A feature is flat when a variance of its locations is 0 or not finite.
bool flat_feature(const double* v, int K) noexcept {
    for (int k = 0; k < K; ++k) {
        if (!(std::isfinite(v[k]) && v[k] != 0.0)) return true;
    }
    return false;
}

// The statistics of feature j from the K x p summaries M, V, W (see
// oneway_stats_call), multiplied back by its scale sc[j] when sc is not null.
struct Feature {
    const double *n, *dof, *lambda, *keep, *two_dof;   // see size_table
    int K;
    bool precision;
};

void feature_stats(const Feature& ft, int j, const double* pm, const double* pv, const double* pw,
                   const double* sc, double* s, const Out& o, int* flat) noexcept {
    const int K = ft.K;
    const double* m = pm + at(j, K);
    const double* v = pv + at(j, K);
    double* e = o.effects + at(j, K);
    double* se = o.se + at(j, K);
    double* df = o.df + at(j, K);
    const bool is_flat = flat_feature(v, K);
    flat[j] = is_flat;
    if (is_flat) {
        for (int k = 0; k < K; ++k) e[k] = se[k] = df[k] = NA_REAL;
        o.grand_mean[j] = o.grand_se[j] = o.grand_df[j] = NA_REAL;
        if (o.weights_var) o.weights_var[j] = NA_REAL;
        o.F[j] = o.df2[j] = o.p[j] = NA_REAL;
        return;
    }
    double wv = 0.0;
    if (ft.precision) {
        precision_stats(m, v, ft.dof, ft.two_dof, K, s, e, se, df, o.grand_mean + j, o.grand_se + j,
                        o.grand_df + j, &wv);
    } else {
        equal_stats(m, v, ft.n, ft.dof, ft.lambda, ft.keep, K, s, e, se, df, o.grand_mean + j, o.grand_se + j,
                    o.grand_df + j);
    }
    welch_stats(m, pw + at(j, K), ft.n, K, s, o.F + j, o.df2 + j);
    o.p[j] = vekra::f_upper_tail(o.F[j], static_cast<double>(K) - 1.0, o.df2[j]);
    if (sc && sc[j] != 1.0) {
        const double c = sc[j];
        for (int k = 0; k < K; ++k) e[k] = e[k] * c, se[k] = se[k] * c;
        o.grand_mean[j] = o.grand_mean[j] * c;
        o.grand_se[j] = o.grand_se[j] * c;
        wv = wv * (c * c);
    }
    if (o.weights_var) o.weights_var[j] = wv;
}

// The variances of the cells of features [f0, f1) from their sums of
// squares: Welch's rss / (n_k - 1), the fit's (the same, or rss / n_k with
// ml) and those of the locations, each divided by n_k. Without ml the fit's
// variances are Welch's, bit for bit: s2 and vm may then be ws and wv
// themselves, and are left as they are.
void cell_variances(const double* pr, const double* sz, const double* dof, int K, bool by_n,
                    int f0, int f1, double* ws, double* s2, double* vm, double* wv) noexcept {
    for (std::int64_t c = at(f0, K); c < at(f1, K); c += K) {
        for (int k = 0; k < K; ++k) {
            ws[c + k] = pr[c + k] / dof[k];
            wv[c + k] = ws[c + k] / sz[k];
        }
        if (by_n) {
            for (int k = 0; k < K; ++k) {
                s2[c + k] = pr[c + k] / sz[k];
                vm[c + k] = s2[c + k] / sz[k];
            }
        } else if (s2 != ws) {
            for (int k = 0; k < K; ++k) s2[c + k] = ws[c + k], vm[c + k] = wv[c + k];
        }
    }
}

// Welch's p-values of the features [0, p) that are not flat and whose F tail
// the kernel left to R (NaN), on the main thread (Rf_pf may warn, so it is
// never called in a parallel region), interruptible every 2^16 features.
void welch_p_values(const Out& o, const int* flat, int K, int p) {
    const double df1 = static_cast<double>(K) - 1.0;
    for (int j = 0; j < p; ++j) {
        if (!flat[j] && std::isnan(o.p[j])) o.p[j] = Rf_pf(o.F[j], df1, o.df2[j], 0, 0);
        if ((j & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
    }
}

// Whether a feature's summaries lie near the ends of the double range, where
// its statistics are computed at a power-of-two scale instead: a sum of
// squares not within (2^-900, 2^900) (or NaN), or a mean beyond 2^900 in size.
bool near_range_ends(const double* m, const double* r, int K) noexcept {
    const double hi = std::ldexp(1.0, 900), lo = std::ldexp(1.0, -900);
    bool out = false;
    for (int k = 0; k < K; ++k) out = out || !(r[k] > lo && r[k] < hi) || std::fabs(m[k]) > hi;
    return out;
}

SEXP real_matrix(int K, int p) { return Rf_allocMatrix(REALSXP, K, p); }

const double* real_block(SEXP x, int K, int p, const char* fn, const char* arg) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != K || Rf_ncols(x) != p) {
        Rf_error("%s: '%s' must be a %d x %d double matrix", fn, arg, K, p);
    }
    return REAL_RO(x);
}

// Sets the dimnames of a K x p result, or the names of a p-vector, when
// `dims` (list(groups, features)) is not NULL.
void name_result(SEXP x, SEXP dims, bool matrix) {
    if (dims == R_NilValue || x == R_NilValue) return;
    if (matrix) {
        Rf_setAttrib(x, R_DimNamesSymbol, dims);
    } else {
        Rf_setAttrib(x, R_NamesSymbol, VECTOR_ELT(dims, 1));
    }
}

bool flag(SEXP x, const char* fn, const char* arg) {
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL_RO(x)[0] == NA_LOGICAL) {
        Rf_error("%s: '%s' must be TRUE or FALSE", fn, arg);
    }
    return LOGICAL_RO(x)[0] != 0;
}

void check_dims(SEXP dims, int K, int p, const char* fn) {
    if (dims == R_NilValue) return;
    if (TYPEOF(dims) != VECSXP || Rf_length(dims) != 2 || Rf_length(VECTOR_ELT(dims, 0)) != K ||
        TYPEOF(VECTOR_ELT(dims, 1)) != STRSXP || Rf_length(VECTOR_ELT(dims, 1)) != p) {
        Rf_error("%s: 'dims' must be list(<%d group names>, <%d feature names>) or NULL", fn, K, p);
    }
}

// From the group sizes, each at least 2, K each of: n_k, n_k - 1, the
// weight lambda = 2 / (n_k + 1) of the centre's df, 1 - lambda and
// 2 / (n_k - 1) (5K doubles of scratch).
double* size_table(const int* ps, int K, const char* fn) {
    double* sz = vekra::scratch_doubles(5 * K);
    for (int k = 0; k < K; ++k) {
        if (ps[k] < 2) Rf_error("%s: group %d has %d observations; at least 2 are needed", fn, k + 1, ps[k]);
        sz[k] = static_cast<double>(ps[k]);
        sz[K + k] = static_cast<double>(ps[k] - 1);
        sz[2 * K + k] = 2.0 / (sz[K + k] + 2.0);
        sz[3 * K + k] = 1.0 - sz[2 * K + k];
        sz[4 * K + k] = 2.0 / sz[K + k];
    }
    return sz;
}

Feature feature_table(const double* sz, int K, bool precision) {
    return Feature{sz, sz + K, sz + 2 * K, sz + 3 * K, sz + 4 * K, K, precision};
}

// The first `count` results of a fit (11: the statistics; 17: also the
// summaries), protected and named: effects, se, df and the summaries K x p,
// the rest one per feature, weights_var NULL for the mean of the means and
// flat logical. With `shared` (a fit without ml), sigma2 and var_means are
// welch_sigma2 and welch_var themselves, since they have the same bits.
void allocate_results(SEXP* res, int count, int K, int p, bool precision, bool shared, SEXP dims) {
    for (int i = 0; i < count; ++i) {
        const bool matrix = i < 3 || i > 10;
        res[i] = Rf_protect(matrix && !(shared && (i == 14 || i == 15)) ? real_matrix(K, p)
                            : matrix || (i == 6 && !precision) ? R_NilValue
                            : Rf_allocVector(i == 10 ? LGLSXP : REALSXP, p));
        name_result(res[i], dims, matrix);
    }
    if (shared && count > 16) res[14] = res[13], res[15] = res[16];
}

// The fields of a fit in closed form, named as its statistics: df1 (K - 1
// a feature), and iterations (0), converged (TRUE) and status ("ok"), K x p
// each; protects 4.
void closed_form_fields(SEXP* res, int K, int p, SEXP dims) {
    res[0] = Rf_protect(Rf_allocVector(REALSXP, p));
    double* df1 = REAL(res[0]);
    for (int j = 0; j < p; ++j) df1[j] = static_cast<double>(K) - 1.0;
    name_result(res[0], dims, false);
    const std::int64_t cells = static_cast<std::int64_t>(K) * p;
    res[1] = Rf_protect(Rf_allocMatrix(INTSXP, K, p));
    std::fill(INTEGER(res[1]), INTEGER(res[1]) + cells, 0);
    res[2] = Rf_protect(Rf_allocMatrix(LGLSXP, K, p));
    std::fill(LOGICAL(res[2]), LOGICAL(res[2]) + cells, 1);
    res[3] = Rf_protect(Rf_allocMatrix(STRSXP, K, p));
    if (cells > 0) {
        SET_STRING_ELT(res[3], 0, Rf_mkChar("ok"));
        const SEXP ok = STRING_ELT(res[3], 0);
        for (std::int64_t c = 1; c < cells; ++c) SET_STRING_ELT(res[3], c, ok);
    }
    for (int i = 1; i < 4; ++i) name_result(res[i], dims, true);
}

Out statistics_of(const SEXP* res, bool precision) {
    return Out{REAL(res[0]), REAL(res[1]), REAL(res[2]), REAL(res[3]), REAL(res[4]), REAL(res[5]),
               precision ? REAL(res[6]) : nullptr, REAL(res[7]), REAL(res[8]), REAL(res[9])};
}

}  // namespace

// The group summaries of the features of Y (n x p, or p x n with rows TRUE)
// in the groups of `codes` (1..K, one per observation) of the given sizes
// (K of them): list(means, rss, welch_sigma2 = rss / (n_k - 1), sigma2 (the
// same, or rss / n_k with ml TRUE), var_means = sigma2 / n_k, welch_var =
// welch_sigma2 / n_k, first), K x p each, named by dims (or NULL); first is
// the position (0-based, feature * n + observation, a double) of the first
// value that is not finite, or -1; protects 8.
VEKRA_ENTRY SEXP oneway_summaries_call(SEXP Y, SEXP codes, SEXP sizes, SEXP rows, SEXP ml,
                                       SEXP dims, SEXP threads) {
    const char* fn = "oneway_summaries_call";
    int nr = 0, nc = 0;
    vekra::real_matrix_dims(Y, fn, "Y", &nr, &nc);
    const bool by_rows = flag(rows, fn, "rows");
    const bool by_n = flag(ml, fn, "ml");
    const int n = by_rows ? nc : nr, p = by_rows ? nr : nc;
    const int K = vekra::length_of(sizes, fn, "sizes");
    vekra::need_groups(K, 1, fn, "sizes");
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one group code per observation");
    const int* ps = vekra::int_arg(sizes, K, fn, "sizes", "one per group");
    const int requested = vekra::threads_arg(threads, fn);
    for (int i = 0; i < n; ++i) {
        if (!vekra::code_ok(pc[i], K)) Rf_error("%s: codes[%d] is not a group of 1..%d", fn, i + 1, K);
    }
    if (static_cast<std::int64_t>(K) * p > INT_MAX) {
        Rf_error("%s: %d groups of %d features are more cells than 2^31 - 1", fn, K, p);
    }
    check_dims(dims, K, p, fn);
    double* sz = vekra::scratch_doubles(2 * K);
    double* dof = sz + K;
    for (int k = 0; k < K; ++k) {
        sz[k] = static_cast<double>(ps[k]);
        dof[k] = static_cast<double>(ps[k] - 1);
    }
    const double* py = REAL_RO(Y);
    const Runs runs = code_runs(pc, n);
    SEXP res[6];
    for (int i = 0; i < 6; ++i) {
        res[i] = Rf_protect(real_matrix(K, p));
        name_result(res[i], dims, true);
    }
    double* pm = REAL(res[0]);
    double* pr = REAL(res[1]);
    double *ws = REAL(res[2]), *s2 = REAL(res[3]), *vm = REAL(res[4]), *wv = REAL(res[5]);
    const std::int64_t nn = n > 0 ? n : 1;
    const int T = feature_threads(requested, p, static_cast<std::int64_t>(n) * p, kSummaryGrain);
    const std::int64_t per_round = std::max<std::int64_t>(1, kRoundElements / nn);
    const std::int64_t first = by_features(p, per_round, T, [&](int f0, int f1) {
        const std::int64_t found = by_rows ? row_summaries(py, p, n, pc, K, sz, f0, f1, pm, pr)
                                           : column_summaries(py, n, runs, K, sz, f0, f1, pm, pr);
        cell_variances(pr, sz, dof, K, by_n, f0, f1, ws, s2, vm, wv);
        return found;
    });
    SEXP pos = Rf_protect(Rf_ScalarReal(first == LLONG_MAX ? -1.0 : static_cast<double>(first)));
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, 7));
    for (int i = 0; i < 6; ++i) SET_VECTOR_ELT(out, i, res[i]);
    SET_VECTOR_ELT(out, 6, pos);
    Rf_unprotect(8);
    return out;
}

// Per-feature statistics from K x p locations M, variances of the locations
// V and Welch's variances W, group sizes (K), the centre (0: the mean of
// the group means, 1: precision-weighted) and a power-of-two scale per
// feature (or NULL) that multiplies the results back into the data's units:
// list(effects, se, df, grand_mean, grand_se, grand_df, weights_var (NULL
// for the mean of the means), F, df2, p.value, flat). A flat feature (a
// variance in V that is 0 or not finite) gets NA statistics. The results
// are named by dims (or NULL) as oneway_summaries_call's; protects 12.
VEKRA_ENTRY SEXP oneway_stats_call(SEXP M, SEXP V, SEXP W, SEXP sizes, SEXP center, SEXP scale,
                                   SEXP dims, SEXP threads) {
    const char* fn = "oneway_stats_call";
    int K = 0, p = 0;
    vekra::real_matrix_dims(M, fn, "M", &K, &p);
    vekra::need_groups(K, 2, fn, "nrow(M)");
    const double* pm = real_block(M, K, p, fn, "M");
    const double* pv = real_block(V, K, p, fn, "V");
    const double* pw = real_block(W, K, p, fn, "W");
    const int* ps = vekra::int_arg(sizes, K, fn, "sizes", "one per group");
    const bool precision = vekra::int_scalar(center, fn, "center") == 1;
    const double* sc = scale == R_NilValue ? nullptr : vekra::real_arg(scale, p, fn, "scale", "one per feature");
    const int requested = vekra::threads_arg(threads, fn);
    check_dims(dims, K, p, fn);
    const double* n = size_table(ps, K, fn);
    const double* dof = n + K;
    const int T = feature_threads(requested, p, p, kStatsGrain);
    double* scratch = vekra::scratch_doubles(static_cast<std::int64_t>(kStatsScratch) * K * T);
    SEXP res[11];
    allocate_results(res, 11, K, p, precision, false, dims);
    const Out o = statistics_of(res, precision);
    int* flat = LOGICAL(res[10]);
    const Feature ft = feature_table(n, K, precision);
    by_features(p, kRoundFeatures, T, [&](int j0, int j1) {
        double* s = scratch + static_cast<std::int64_t>(kStatsScratch) * K * vekra::team_rank();
        for (int j = j0; j < j1; ++j) feature_stats(ft, j, pm, pv, pw, sc, s, o, flat);
        return static_cast<std::int64_t>(LLONG_MAX);
    });
    welch_p_values(o, flat, K, p);
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, 11));
    for (int i = 0; i < 11; ++i) SET_VECTOR_ELT(out, i, res[i]);
    Rf_unprotect(12);
    return out;
}

// The fit of every feature of Y (as in oneway_summaries_call) in one pass
// over the features: a thread takes the summaries and then the statistics
// of kChunkFeatures features at a time (pieces handed out as the threads
// come free), so that the response is read while it is in cache and the
// whole fit opens one parallel region (per round of features); the
// p-values follow on the main thread. The numbers are those of
// oneway_summaries_call followed by oneway_stats_call with no scale, bit
// for bit. Returns list(effects, se, df, grand_mean, grand_se, grand_df,
// weights_var, F, df2, p.value, flat, means, rss, welch_sigma2, sigma2,
// var_means, welch_var, NULL, extreme, df1, iterations, converged, status):
// extreme the features whose summaries lie near the ends of the double
// range (see near_range_ends; their statistics are to be computed at a
// scale), sigma2 and var_means without ml the very objects welch_sigma2
// and welch_var; or, when Y holds a value that is not finite, the position
// of the first as oneway_summaries_call's `first`. Protects 23.
VEKRA_ENTRY SEXP oneway_fit_call(SEXP Y, SEXP codes, SEXP sizes, SEXP rows, SEXP ml, SEXP center,
                                 SEXP dims, SEXP threads) {
    const char* fn = "oneway_fit_call";
    int nr = 0, nc = 0;
    vekra::real_matrix_dims(Y, fn, "Y", &nr, &nc);
    const bool by_rows = flag(rows, fn, "rows");
    const bool by_n = flag(ml, fn, "ml");
    const int n = by_rows ? nc : nr, p = by_rows ? nr : nc;
    const int K = vekra::length_of(sizes, fn, "sizes");
    vekra::need_groups(K, 2, fn, "sizes");
    const int* pc = vekra::int_arg(codes, n, fn, "codes", "one group code per observation");
    const int* ps = vekra::int_arg(sizes, K, fn, "sizes", "one per group");
    const bool precision = vekra::int_scalar(center, fn, "center") == 1;
    const int requested = vekra::threads_arg(threads, fn);
    for (int i = 0; i < n; ++i) {
        if (!vekra::code_ok(pc[i], K)) Rf_error("%s: codes[%d] is not a group of 1..%d", fn, i + 1, K);
    }
    if (static_cast<std::int64_t>(K) * p > INT_MAX) {
        Rf_error("%s: %d groups of %d features are more cells than 2^31 - 1", fn, K, p);
    }
    check_dims(dims, K, p, fn);
    const double* sz = size_table(ps, K, fn);
    const double* dof = sz + K;
    // no more threads than the work and its pieces can keep busy
    const int T = std::min(feature_threads(requested, p, static_cast<std::int64_t>(n + kStatsElements) * p,
                                           kFitGrain),
                           (p + kChunkFeatures - 1) / kChunkFeatures);
    // per thread: the statistics' scratch, 2 K kChunkFeatures for the row sums
    const std::int64_t per_thread = static_cast<std::int64_t>(kStatsScratch + 2 * kChunkFeatures) * K;
    double* scratch = vekra::scratch_doubles(per_thread * T);
    SEXP res[17], fixed[4];
    allocate_results(res, 17, K, p, precision, !by_n, dims);
    SEXP extreme = Rf_protect(Rf_allocVector(LGLSXP, p));
    const Out o = statistics_of(res, precision);
    int* flat = LOGICAL(res[10]);
    int* ext = LOGICAL(extreme);
    double *pm = REAL(res[11]), *pr = REAL(res[12]), *ws = REAL(res[13]), *s2 = REAL(res[14]);
    double *vm = REAL(res[15]), *wv = REAL(res[16]);
    const double* py = REAL_RO(Y);
    const Runs runs = code_runs(pc, n);
    const Feature ft = feature_table(sz, K, precision);
    const std::int64_t per_round =
        std::min<std::int64_t>(kRoundFeatures, std::max<std::int64_t>(1, kRoundElements / (n > 0 ? n : 1)));
    const std::int64_t first = by_chunks(p, per_round, T, kChunkFeatures, [&](int c0, int c1) {
        double* s = scratch + per_thread * vekra::team_rank();
        double* sums = s + kStatsScratch * K;
        const std::int64_t found = by_rows ? row_chunk_summaries(py, p, n, pc, K, sz, c0, c1, sums, pm, pr)
                                           : column_summaries(py, n, runs, K, sz, c0, c1, pm, pr);
        cell_variances(pr, sz, dof, K, by_n, c0, c1, ws, s2, vm, wv);
        for (int j = c0; j < c1; ++j) {
            ext[j] = near_range_ends(pm + at(j, K), pr + at(j, K), K);
            feature_stats(ft, j, pm, vm, wv, nullptr, s, o, flat);
        }
        return found;
    });
    if (first != LLONG_MAX) {
        Rf_unprotect(18);
        return Rf_ScalarReal(static_cast<double>(first));
    }
    welch_p_values(o, flat, K, p);
    closed_form_fields(fixed, K, p, dims);
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, 23));
    for (int i = 0; i < 17; ++i) SET_VECTOR_ELT(out, i, res[i]);
    SET_VECTOR_ELT(out, 18, extreme);
    for (int i = 0; i < 4; ++i) SET_VECTOR_ELT(out, 19 + i, fixed[i]);
    Rf_unprotect(23);
    return out;
}

// The fit of the features of a list of blocks' group summaries, `parts`
// (double matrices of 2K rows: the K means above the K sums of squares of
// each of the block's features, at unit scale), taken in order as one
// matrix of features: oneway_fit_call's results, the same bits as
// oneway_stats_call on the variances of oneway_summaries_call, with NULL
// for extreme; protects 22.
VEKRA_ENTRY SEXP oneway_parts_call(SEXP parts, SEXP sizes, SEXP ml, SEXP center, SEXP dims,
                                   SEXP threads) {
    const char* fn = "oneway_parts_call";
    const int K = vekra::length_of(sizes, fn, "sizes");
    vekra::need_groups(K, 2, fn, "sizes");
    const int* ps = vekra::int_arg(sizes, K, fn, "sizes", "one per group");
    const bool by_n = flag(ml, fn, "ml");
    const bool precision = vekra::int_scalar(center, fn, "center") == 1;
    const int requested = vekra::threads_arg(threads, fn);
    if (TYPEOF(parts) != VECSXP) Rf_error("%s: 'parts' must be a list of matrices", fn);
    const int B = Rf_length(parts);
    std::int64_t* start = reinterpret_cast<std::int64_t*>(R_alloc(static_cast<size_t>(B) + 1, sizeof(std::int64_t)));
    const double** src = reinterpret_cast<const double**>(R_alloc(static_cast<size_t>(B) + 1, sizeof(double*)));
    start[0] = 0;
    for (int b = 0; b < B; ++b) {
        SEXP x = VECTOR_ELT(parts, b);
        if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != 2 * K) {
            Rf_error("%s: parts[[%d]] must be a double matrix of %d rows", fn, b + 1, 2 * K);
        }
        char arg[32];
        std::snprintf(arg, sizeof arg, "parts[[%d]]", b + 1);
        int rows, cols;
        vekra::real_matrix_dims(x, fn, arg, &rows, &cols);
        src[b] = REAL_RO(x);
        start[b + 1] = start[b] + cols;
    }
    if (start[B] * K > INT_MAX) Rf_error("%s: the parts hold more cells than 2^31 - 1", fn);
    const int p = static_cast<int>(start[B]);
    check_dims(dims, K, p, fn);
    const double* sz = size_table(ps, K, fn);
    const double* dof = sz + K;
    const int T = std::min(feature_threads(requested, p, static_cast<std::int64_t>(kStatsElements) * p, kFitGrain),
                           (p + kChunkFeatures - 1) / kChunkFeatures);
    double* scratch = vekra::scratch_doubles(static_cast<std::int64_t>(kStatsScratch) * K * T);
    SEXP res[17], fixed[4];
    allocate_results(res, 17, K, p, precision, !by_n, dims);
    const Out o = statistics_of(res, precision);
    int* flat = LOGICAL(res[10]);
    double *pm = REAL(res[11]), *pr = REAL(res[12]), *ws = REAL(res[13]), *s2 = REAL(res[14]);
    double *vm = REAL(res[15]), *wv = REAL(res[16]);
    const Feature ft = feature_table(sz, K, precision);
    by_chunks(p, kRoundFeatures, T, kChunkFeatures, [&](int c0, int c1) {
        double* s = scratch + static_cast<std::int64_t>(kStatsScratch) * K * vekra::team_rank();
        int b = static_cast<int>(std::upper_bound(start, start + B + 1, static_cast<std::int64_t>(c0)) - start) - 1;
        for (int j = c0; j < c1; ++j) {
            while (j >= start[b + 1]) ++b;
            const double* x = src[b] + (j - start[b]) * 2 * static_cast<std::int64_t>(K);
            for (int k = 0; k < K; ++k) {
                pm[at(j, K) + k] = x[k];
                pr[at(j, K) + k] = x[K + k];
            }
        }
        cell_variances(pr, sz, dof, K, by_n, c0, c1, ws, s2, vm, wv);
        for (int j = c0; j < c1; ++j) feature_stats(ft, j, pm, vm, wv, nullptr, s, o, flat);
        return static_cast<std::int64_t>(LLONG_MAX);
    });
    welch_p_values(o, flat, K, p);
    closed_form_fields(fixed, K, p, dims);
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, 23));
    for (int i = 0; i < 17; ++i) SET_VECTOR_ELT(out, i, res[i]);
    for (int i = 0; i < 4; ++i) SET_VECTOR_ELT(out, 19 + i, fixed[i]);
    Rf_unprotect(22);
    return out;
}

// f_upper_tail_call(f, df1, df2, threads): P(F > f) for F ~ F(df1, df2),
// elementwise over vectors of one length, by f_upper_tail() over threads
// and, where it leaves a value to R, by Rf_pf on this thread.
VEKRA_ENTRY SEXP f_upper_tail_call(SEXP f, SEXP df1, SEXP df2, SEXP threads) {
    const char* fn = "f_upper_tail_call";
    if (TYPEOF(f) != REALSXP) Rf_error("%s: 'f' must be a double vector", fn);
    const R_xlen_t n = XLENGTH(f);
    const double* fv = REAL_RO(f);
    const double* p1 = vekra::real_arg(df1, n, fn, "df1", "one per value of f");
    const double* p2 = vekra::real_arg(df2, n, fn, "df2", "one per value of f");
    const int requested = vekra::threads_arg(threads, fn);
    const int team = vekra::thread_count(requested, n, kTailGrain);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
    double* p = REAL(out);
    vekra::for_chunks(n, kRoundFeatures * team, team, true, [&](std::int64_t first, std::int64_t last, int rank, int size) noexcept {
        std::int64_t a, b;
        vekra::part_of(first, last, rank, size, &a, &b);
        vekra::f_upper_tails(fv, p1, p2, a, b, p);
        return vekra::kNoBadCode;
    });
    for (R_xlen_t i = 0; i < n; ++i) {
        if (std::isnan(p[i])) p[i] = Rf_pf(fv[i], p1[i], p2[i], 0, 0);
        if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
    }
    Rf_unprotect(1);
    return out;
}
