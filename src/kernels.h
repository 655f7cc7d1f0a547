// vekra kernels: the arithmetic of the library, with no R types.
//
// Every computation is a kernel over a range ([first, last) of rows, columns
// or elements) in a file that includes this header and no R header. The
// library's entry points run a kernel over the whole range on the calling
// thread; the routines of the R interface run the same kernel over chunks of
// the range with for_chunks() below, on threads and interruptible between
// chunks. The bits are the kernel's in both cases.
//
// Include this header (or vekra.h, which includes it) first in every
// translation unit: the pragmas below must precede every function
// definition, including those of the standard headers, for the results to
// be the same bits under any set of flags.
#ifndef VEKRA_KERNELS_H
#define VEKRA_KERNELS_H


// Every result is defined bit for bit: each operation is rounded to double
// on its own. Fast-math reassociates sums and contraction fuses a * b + c
// into one rounding; both would change the last bits.
#if defined(__FAST_MATH__)
#error "vekra cannot be compiled with -ffast-math or -Ofast: its results are defined to the last bit"
#endif
// The parts of fast-math that gcc announces on their own: reassociated sums,
// reciprocals in place of divisions, signs of zeros and NaN or Inf ignored.
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || \
    defined(__NO_SIGNED_ZEROS__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "vekra cannot be compiled with -fassociative-math, -freciprocal-math, -fno-signed-zeros or -ffinite-math-only (nor -funsafe-math-optimizations, which implies them): its results are defined to the last bit"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstdint>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace vekra {

// ---------------------------------------------------------------------------
// Threads. The thirty library entry points run on the caller's thread; the
// routines added for the R interface may split independent work (columns,
// accumulators, elements) over up to 'requested' OpenMP threads, never
// changing any accumulator's order, so their bits do not depend on the
// count. Work below 'grain' units per thread stays on fewer threads.
// A request above kMaxThreads (a count no machine here offers; R passes at
// most vekra_threads()) is lowered to it, so that a stray count cannot ask
// the runtime for more threads than it can start.
constexpr int kMaxThreads = 256;

// (threads.cpp) Set in a child of fork(), where every routine runs on the
// calling thread: GNU libgomp's threads do not survive a fork, and a child
// that opened a parallel region after its parent had run one would hang.
extern int forked_child;
// The number of threads to open a parallel region with, at most `threads`
// (1 below 2 or in a child of fork()): fewer when the threads the region
// would add to those the runtime keeps cannot all be started, which the
// runtime would answer by ending the process. It is called as the region's
// num_threads(), after everything the routine allocates, so that the room
// it found is still there; the region must split its work by team_size().
// Main thread only.
int start_team(int threads) noexcept;
// The threads of a team of `requested` that could start now (1 below 2).
int thread_room(int requested) noexcept;

inline int thread_count(int requested, std::int64_t work, std::int64_t grain) noexcept {
#ifdef _OPENMP
    if (requested < 2 || work < 2 * grain || forked_child) return 1;
    if (requested > kMaxThreads) requested = kMaxThreads;
    const std::int64_t most = work / grain;
    return most < requested ? static_cast<int>(most) : requested;
#else
    (void)requested; (void)work; (void)grain;
    return 1;
#endif
}

// Rank of the calling thread in its OpenMP team and the team's size (0 and
// 1 outside a parallel region or without OpenMP). The runtime may give a
// region fewer threads than it asked for, so work is split by these.
inline int team_rank() noexcept {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}
inline int team_size() noexcept {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

// [first, last) of part q when count items are cut into parts equal ones.
inline std::int64_t part_start(std::int64_t count, int q, int parts) noexcept {
    return count * q / parts;
}

// ---------------------------------------------------------------------------
// Arithmetic shared by all modules

// Guarded reciprocal with default d: 1/x unless x is +0.0 or -0.0, which give
// d. The test is x != 0.0, so a NaN counts as non-zero (1/NaN is NaN), the
// infinities give signed zeros and a subnormal overflows to an infinity.
inline double guarded_recip(double x, double d) noexcept {
    return x != 0.0 ? 1.0 / x : d;
}

// A group code c is valid for K groups when 1 <= c <= K. One unsigned
// comparison rejects 0, negative codes and NA (INT_MIN) together; with no
// groups (K <= 0) no code is valid.
inline bool code_ok(int code, int K) noexcept {
    return static_cast<unsigned>(code) - 1u < static_cast<unsigned>(K > 0 ? K : 0);
}

// ---------------------------------------------------------------------------
// Robust families. x is a standardized residual (residual over scale);
// "inside" means within the cut-off, and a NaN residual is inside wherever
// it reaches these functions (every comparison with NaN is false).

// Huber's psi: x clipped to [lo, hi] (lo = -hi), the lower bound tested first.
inline double huber_psi(double x, double lo, double hi) noexcept {
    return lo > x ? lo : (x > hi ? hi : x);
}

// Huber's psi': 1 inside (|x| <= k or NaN), 0 outside.
inline double huber_dpsi(double x, double k) noexcept {
    return std::fabs(x) > k ? 0.0 : 1.0;
}

// Huber's weight psi(x)/x: 1 inside (|x| <= k or NaN), k/|x| outside.
inline double huber_weight(double x, double k) noexcept {
    return std::fabs(x) > k ? k / std::fabs(x) : 1.0;
}

// Huber's objective, x^2/2 inside and k|x| - k^2/2 outside.
inline double huber_rho_inside(double x) noexcept { return (x * x) * 0.5; }
inline double huber_rho_outside(double x, double k) noexcept {
    return k * std::fabs(x) - (k * k) * 0.5;
}

// Tukey's biweight with u = x/c, all for |u| <= 1 (inside):
// weight (1 - u^2)^2, psi = weight * x, psi' = 1 - 6u^2 + 5u^4.
inline double biweight_weight(double u) noexcept {
    const double t = 1.0 - u * u;
    return t * t;
}
inline double biweight_psi(double x, double u) noexcept {
    return x * biweight_weight(u);
}
inline double biweight_dpsi(double u) noexcept {
    return (1.0 - 6.0 * (u * u)) + 5.0 * std::pow(u, 4);
}
// The biweight objective term of the robust objective: (1 - weight)^3, which
// is 0 at u = 0 and 1 at the cut-off like rho_B = 1 - (1 - u^2)^3, but is a
// different function in between.
inline double biweight_obj_term(double u) noexcept {
    return std::pow(1.0 - biweight_weight(u), 3);
}

// Method codes of the robust entry points.
constexpr int kHuber = 1;
constexpr int kBiweight = 2;

// ---------------------------------------------------------------------------
// Group effects and column blocks (effect-kernels.cpp). Blocks are n x p
// column-major; column j of a block starts at offset(j, n), of a K x p
// group matrix at offset(j, K).
inline std::int64_t offset(int j, int stride) noexcept {
    return static_cast<std::int64_t>(j) * stride;
}
// cells[k] / the size of group k: given as integers (sizes), or else counted
// as whole doubles (counts); the same bits.
void divide_cells(double* cells, const int* sizes, const double* counts, int K) noexcept;
// The sums of the balanced effects: r accumulates the group sums S_k and *S
// the total, both in ascending order, and counts (if kCount) the group sizes.
template <bool kCount>
std::int64_t balanced_sums(const double* y, const int* codes, int n, int K, double* r, double* S,
                           double* counts) noexcept;
// The effects from the sums: S_k/M - S/D for k >= 2 (M = m, D = K m) and for
// group 1 minus the ascending sum of the others.
void balanced_from_sums(int K, double M, double D, double S, double* r) noexcept;
// Balanced effects of one vector: r, zeroed on entry, holds the effects on return.
std::int64_t balanced_effects(const double* y, const int* codes, int n, int K, double M,
                              double D, double* r) noexcept;
// W = sum of the guarded weights g_k = guarded_recip(v_k, 0), in group order.
double total_weight(const double* g, int K) noexcept;
// Inverse-variance effects of one vector: r zeroed on entry accumulates g_k y_i,
// T the same contributions, then the shares.
std::int64_t inverse_variance_effects(const double* y, const int* codes, int n, int K, const double* v,
                              const double* g, double W, double* r) noexcept;
// Inverse-variance effects of every column of an n x p block, four columns per pass
// over the rows and the remaining ones singly; each column's numbers are
// those of inverse_variance_effects on that column alone.
std::int64_t inverse_variance_effects_block(const double* Y, int n, int p, const int* codes, int K,
                                    const double* v, const double* g, double W,
                                    double* effects) noexcept;
// Sums of squares about the group values m: r[c_i - 1] += d * d with
// d = y_i - m[c_i - 1], the difference rounded first (the bits of w2 on the
// residuals of resid).
std::int64_t add_group_rss(const double* y, const int* codes, int n, int K, const double* m,
                           double* r) noexcept;
// Features in rows: F is p x n, feature f of sample i at f + i p, read in
// place. Cell (k, f) of a K x p group matrix lies at k + f K; for features
// f0..f1-1 each cell takes the samples of its group in ascending order, as
// the column kernels do on the transpose, so the bits are theirs.
std::int64_t add_row_group_sums(const double* F, int p, int n, const int* codes, int K, int f0,
                                int f1, double* S) noexcept;

std::int64_t add_row_group_rss(const double* F, int p, int n, const int* codes, int K, int f0,
                               int f1, const double* M, double* R) noexcept;
// Group means over the sizes (given as integers, or counted as whole
// doubles) and, when residuals is not null, the residual block.
std::int64_t means_columns(const double* Y, int n, const int* codes, int K, const int* sizes,
                           const double* counts, int j0, int j1, double* means,
                           double* residuals) noexcept;
// Means weighted by w over the weight sums ws (the codes already checked)
// and the residuals (y - mean) * root_i, root_i = sqrt(w_i).
void weighted_means_columns(const double* Y, int n, const int* codes, int K, const double* w,
                            const double* ws, const double* root, int j0, int j1, double* means,
                            double* residuals) noexcept;
// Balanced effects (M and D as balanced_effects takes them) and the
// residuals from them.
std::int64_t balanced_columns(const double* Y, int n, const int* codes, int K, double M,
                              double D, int j0, int j1, double* effects,
                              double* residuals) noexcept;
// Residuals Y - B[c_i, j] from a group matrix with G rows.
std::int64_t residual_columns(const double* Y, int n, const int* codes, const double* B, int G,
                              int j0, int j1, double* out) noexcept;

// ---------------------------------------------------------------------------
// Robust M-estimation (robust-kernels.cpp): r are residuals, s the scale,
// k and c the tuning constants; dof = n - p.

// Weights: Huber's k / |r_i / s| beyond |r_i| > s*k, else 1; Huber's on
// standardized residuals x (k = 2.5); the biweight's (1 - u^2)^2 with
// u = r_i / (s*c) where s*c > |r_i|, else 0 (see robust-kernels.cpp for
// ties and NaN).
void huber_weights(const double* r, int n, double s, double k, double* w) noexcept;
void huber_weights_standardized(const double* x, int n, double* w) noexcept;
void biweight_weights(const double* r, int n, double s, double c, double* w) noexcept;
// The consistency constants at the normal from the chi-square (P3, P1 ...)
// and normal (Phi) probabilities at the cut-off, which R's library gives.
double huber_beta(double k2, double P3, double P1) noexcept;
double biweight_beta(double c, double P3, double P5, double P7, double Phi) noexcept;
// One update of the scale: Huber's proposal 2 and the biweight M-scale.
double huber_scale_step(const double* r, int n, int dof, double s, double k,
                        double beta) noexcept;
double biweight_scale_step(const double* r, int n, int dof, double s, double c,
                           double beta) noexcept;
// sqrt of the summed objective terms of method 1 (Huber) or 2 (biweight).
double robust_objective(const double* r, int n, double s, double c, int method) noexcept;
// The variance factor K^2 e of an M-estimate.
double m_variance_factor(const double* r, int n, int p, int dof, double c, double s,
                         int method) noexcept;

// ---------------------------------------------------------------------------
// Group kernels shared by the single-vector and the column-block entry points
// (group-kernels.cpp). Plain loops over pointers: every sum starts from the value in
// its slot and takes the observations in ascending order. A kernel that
// indexes by code stops at the first code outside 1..K and returns its
// position; kNoBadCode means every code was valid.
constexpr std::int64_t kNoBadCode = -1;

void zero_fill(double* x, std::int64_t n) noexcept;
// sums[c_i - 1] += y_i
std::int64_t add_group_sums(const double* y, const int* codes, int n, int K,
                            double* sums) noexcept;
// sums[c_i - 1] += y_i * w_i (the product rounded first)
std::int64_t add_group_products(const double* y, const double* w, const int* codes, int n,
                                int K, double* sums) noexcept;
// sums[c_i - 1] += y_i * g[c_i - 1] with g from reciprocal_table; when total
// is not null, *total += the same product, in the same ascending order.
std::int64_t add_inverse_variance_sums(const double* y, const int* codes, int n, int K,
                                       const double* g, double* sums, double* total) noexcept;
// means[k] = means[k] / sizes[k], the size converted exactly to double
void divide_by_sizes(double* means, const int* sizes, int K) noexcept;
// out[i] = y_i - b[c_i - 1]
std::int64_t residuals_from(const double* y, const double* b, const int* codes, int n, int K,
                            double* out) noexcept;
// out[i] = b[c_i - 1] + e_i
std::int64_t fitted_from(const double* e, const double* b, const int* codes, int n, int K,
                         double* out) noexcept;
// sums[c_i - 1] += y_i * y_i
std::int64_t add_group_squares(const double* y, const int* codes, int n, int K,
                               double* sums) noexcept;
// The sum and the number of observations of a group side by side, in one
// cache line: one pass adds y_i to the sum and 1 to the count of its group.
// The count is an integer (an integer add is quicker than a floating one);
// dividing by it converted to double is dividing by the size. Zeroed bytes
// are a zero sum and count.
struct SumCount {
    double sum;
    std::int64_t count;
};
static_assert(sizeof(SumCount) == 2 * sizeof(double), "a SumCount is two doubles wide");
std::int64_t add_group_sums_counts(const double* y, const int* codes, int n, int K,
                                   SumCount* groups) noexcept;
// Weighted residuals: A_k = sum y_i w_i and B_k = sum w_i (A, B += ...),
// then out[i] = (s y_i) - ((A_k / B_k) s) with s = sqrt(w_i); the second
// step trusts the codes that the first checked.
std::int64_t weighted_sums(const double* y, const int* codes, int n, int K, const double* w,
                           double* A, double* B) noexcept;
void weighted_residuals_from(const double* y, const int* codes, int n, const double* w,
                             const double* A, const double* B, double* out) noexcept;
std::int64_t weighted_residuals(const double* y, const int* codes, int n, int K,
                                const double* w, double* A, double* B, double* out) noexcept;


// ---------------------------------------------------------------------------
// The log-linear variance model (variance-kernels.cpp). X is n x p
// column-major; w the weights, r the residuals; robust selects the robust
// terms of method code `method` (1 Huber, 2 biweight, any other code sums
// nothing but the -X[k,j] of the score).

// s[j] += the score terms of rows [k0, k1), for columns j in [j0, j1).
void variance_score(const double* X, std::int64_t n, int p, const double* w, const double* r,
                    bool robust, int method, int j0, int j1, std::int64_t k0, std::int64_t k1,
                    double* s) noexcept;
// The information in tiles of at most kTileSide x kTileSide cells: tile t
// holds the cells H[l, i] with l in [l0, l1), i in [i0, i1), at
// acc[(i - i0) * kTileSide + (l - l0)]. A tile on the diagonal sums its
// cells with l > i too, which are not used. Any set of tiles that covers the
// upper triangle, each summing the blocks of rows in ascending order, gives
// the same bits.
constexpr int kTileSide = 4;
struct InformationTile {
    int l0, l1, i0, i1;
};
// The values of rows [k0, k0 + nb) that the cells need: v[kk] = (r*r)*w
// (plain), or z = r*sqrt(w), z*z, psi(z) and psi'(z) at v + m * stride,
// m = 0..3 (robust).
constexpr int kRobustRowValues = 4;
void information_row_values(const double* w, const double* r, bool robust, int method,
                            std::int64_t k0, int nb, std::int64_t stride, double* v) noexcept;
// The cells of tile t (acc) += the terms of rows [k0, k0 + nb), whose row
// values are v (information_row_values, same stride).
void information_cells(const double* X, std::int64_t n, const double* v, std::int64_t stride,
                       bool robust, const InformationTile& t, std::int64_t k0, int nb,
                       double* acc) noexcept;
// H[m, c] = H[c, m] below the diagonal.
void copy_upper_to_lower(double* H, int p) noexcept;

// ---------------------------------------------------------------------------
// Sampling variances of sum-to-zero group effects (effectvar-kernels.cpp):
// P is m x q, Q read as q x m, v the K variances, g their guarded
// reciprocals (default 0). An interruptible kernel checks for a user
// interrupt between rows of its loops (main thread only).

// betavar: the K variances into r.
void betavar_kernel(const double* P, const double* Q, const double* v, const double* g, int m,
                    int q, int K, double* r, bool interruptible);
// Rbetavar: r[a] = (PQ)[a,a] + 1/v_a, the reciprocal unguarded.
void rbetavar_kernel(const double* P, const double* Q, const double* v, int m, int q,
                     double* r) noexcept;
// TSbetavar: the K variances into r and the K/2 pair covariances into c.
void tsbetavar_kernel(const double* P, const double* Q, const double* v, int q, int K,
                      double* r, double* c, bool interruptible);

// ---------------------------------------------------------------------------
// Chunks, threads and interrupts: the one loop of the R interface's routines.

// (threads.cpp) Checks for a user interrupt and, when there is one, jumps to
// R's handler. Main thread only, outside any parallel region; every frame
// between the routine and this call must hold plain values only.
// (distribution-kernels.cpp) P(F > f) for F ~ F(df1, df2), to about 1e-13
// relative; NaN where it leaves the value to R's pf() (an argument NaN, not
// positive or not finite, or a continued fraction that has not converged).
double f_upper_tail(double f, double df1, double df2) noexcept;
void f_upper_tails(const double* f, const double* df1, const double* df2, std::int64_t first,
                   std::int64_t last, double* p) noexcept;

void check_interrupt();

// Runs a kernel over [0, work) in chunks of `chunk` items: each chunk on a
// team of up to `threads` threads (opened with start_team(), so all the
// routine's allocations must come first), every thread of the team calling
// body(first, last, rank, size) for the chunk [first, last), which takes its
// part by rank (part_start()) and may synchronise the team with barriers.
// Outside the parallel region, between chunks, the calling thread checks for
// a user interrupt when `interruptible`. A body returns the position of the
// first invalid code it met, or kNoBadCode; for_chunks stops after the chunk
// in which any thread reported one and returns the smallest, for the caller
// to report once the kernels are done. threads < 2 runs every chunk on the
// calling thread; an entry point passes 1 thread, one chunk and false.
template <class Body>
std::int64_t for_chunks(std::int64_t work, std::int64_t chunk, int threads, bool interruptible,
                        Body&& body) {
    if (chunk < 1) chunk = 1;
    std::int64_t bad = kNoBadCode;
    for (std::int64_t first = 0; first < work; first += chunk) {
        const std::int64_t last = work - first > chunk ? first + chunk : work;
        if (threads < 2) {
            bad = body(first, last, 0, 1);
        } else {
#pragma omp parallel num_threads(start_team(threads))
            {
                const std::int64_t found = body(first, last, team_rank(), team_size());
                if (found != kNoBadCode) {
#pragma omp critical(vekra_first_bad_code)
                    if (bad == kNoBadCode || found < bad) bad = found;
                }
            }
        }
        if (bad != kNoBadCode) return bad;
        if (interruptible && last < work) check_interrupt();
    }
    return bad;
}

// Part `rank` of `size` of [first, last).
inline void part_of(std::int64_t first, std::int64_t last, int rank, int size, std::int64_t* a,
                    std::int64_t* b) noexcept {
    *a = first + part_start(last - first, rank, size);
    *b = first + part_start(last - first, rank + 1, size);
}

}  // namespace vekra

#endif  // VEKRA_KERNELS_H
