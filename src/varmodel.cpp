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

// ---------------------------------------------------------------------------
// Threaded twins for the R interface. Each accumulator takes the same terms,
// formed in the same factor order, in the same ascending row order as in the
// kernels above: the threads split the columns of the score and the cells of
// the information, never the rows of one sum, so the bits do not depend on
// the number of threads. The rows go in chunks; between two chunks, outside
// any parallel region, the calling thread checks for a user interrupt.
// Scratch comes from R_alloc and every frame holds plain values only, so the
// jump of an interrupt leaks nothing.

// Accumulator updates per chunk of the score (tens of milliseconds on one
// thread) and of the information (about a hundred; its chunks end with the
// threads waiting for each other, so they are larger).
constexpr int64_t kScoreChunkWork = int64_t(1) << 26;
constexpr int64_t kInformationChunkWork = int64_t(1) << 28;
// Accumulator updates per thread below which fewer threads are used.
constexpr int64_t kGrain = int64_t(1) << 17;

// --- score: column groups of four split over the threads -------------------

// The score terms ((a_k * X[k,j]) * b_k) - X[k,j]: a = r*r and b = w (plain),
// or a = z and b = psi(z) tabulated for the rows of the chunk (robust).
struct PlainScoreRows {
    const double* r;
    const double* w;
    double a(int64_t k) const noexcept { return r[k] * r[k]; }
    double b(int64_t k) const noexcept { return w[k]; }
};
struct RobustScoreRows {
    const double* z;    // z[k - k0] = r_k * sqrt(w_k)
    const double* psi;  // psi(z) of the same rows
    int64_t k0;
    double a(int64_t k) const noexcept { return z[k - k0]; }
    double b(int64_t k) const noexcept { return psi[k - k0]; }
};

// s_j += the terms of rows [k0, k1) for columns [j0, j1), four at a time.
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

// Rows of a score chunk at most (the robust score tabulates z and psi for
// them).
constexpr int64_t kScoreChunkRows = int64_t(1) << 16;

// The score (method 0) or the robust score (method 1, 2 or another code) of
// the design into s, on up to 'requested' threads.
void score_threaded(const Design& d, bool robust, int method, int requested, double* s) {
    const int64_t n = d.n;
    const int groups = (d.p + 3) / 4;
    for (int j = 0; j < d.p; ++j) s[j] = 0.0;
    if (d.p == 0) return;
    int threads = vekra::thread_count(requested, n * d.p, kGrain);
    if (threads > groups) threads = groups;
    int64_t step = kScoreChunkWork / d.p;
    if (step > kScoreChunkRows) step = kScoreChunkRows;
    if (step < 1) step = 1;
    double* z = robust ? vekra::scratch_doubles(n < step ? n : step) : nullptr;
    double* psi = robust ? vekra::scratch_doubles(n < step ? n : step) : nullptr;
    for (int64_t k0 = 0; k0 < n; k0 += step) {
        const int64_t k1 = n - k0 < step ? n : k0 + step;
#pragma omp parallel num_threads(vekra::start_team(threads)) if (threads > 1)
        {
            if (robust) {
#pragma omp for schedule(static)
                for (int64_t k = k0; k < k1; ++k) {
                    double dpsi;
                    z[k - k0] = d.r[k] * std::sqrt(d.w[k]);
                    robust_psi(z[k - k0], method, &psi[k - k0], &dpsi);
                }
            }
#pragma omp for schedule(static)
            for (int g = 0; g < groups; ++g) {
                const int j1 = 4 * g + 4 < d.p ? 4 * g + 4 : d.p;
                if (robust) {
                    add_score_columns(d.X, n, 4 * g, j1, k0, k1, RobustScoreRows{z, psi, k0}, s);
                } else {
                    add_score_columns(d.X, n, 4 * g, j1, k0, k1, PlainScoreRows{d.r, d.w}, s);
                }
            }
        }
        if (k1 < n) R_CheckUserInterrupt();
    }
}

// --- information: tiles of the triangle, each summed by one thread ---------

// The columns are cut into bands; tile (a, b), band a <= band b, holds the
// upper-triangle cells (l, i) with l in band a and i in band b. A tile takes
// every row of a chunk, in ascending order, for its own cells only: it
// transposes the bands' columns of a block of rows into its thread's scratch
// and adds the rows there, so that the threads share no data while they sum
// and a tile's sums are touched by one thread at a time. The tiles of a chunk
// are taken in turn by whichever thread is free (a thread slowed down by other
// work on its core delays the others little); the per-row values are tabulated
// for the chunk first. Each tile keeps its sums in its own stretch of scratch,
// kCellPad doubles (a cache line) away from the next.
inline int64_t tri(int64_t i) noexcept { return i * (i + 1) / 2; }
constexpr int kCellPad = 8;
constexpr int kTilesPerThread = 2;
// Rows of a chunk at most: its tabulated row values stay small.
constexpr int64_t kChunkMaxRows = int64_t(1) << 18;

// h[l] += (f0 * x0[l]) then += (f1 * x1[l]), (f2 * x2[l]), (f3 * x3[l]):
// four rows' terms, each sum taking them one after the other, which is the
// row-by-row order with a quarter of the loads and stores of the sums.
inline void add_scaled4(double* __restrict h, const double* __restrict x0,
                        const double* __restrict x1, const double* __restrict x2,
                        const double* __restrict x3, double f0, double f1, double f2, double f3,
                        int len) noexcept {
    int l = 0;
    for (; l + 2 <= len; l += 2) {  // two cells side by side, for SIMD
        double t = h[l] + f0 * x0[l];
        double u = h[l + 1] + f0 * x0[l + 1];
        t = t + f1 * x1[l];
        u = u + f1 * x1[l + 1];
        t = t + f2 * x2[l];
        u = u + f2 * x2[l + 1];
        h[l] = t + f3 * x3[l];
        h[l + 1] = u + f3 * x3[l + 1];
    }
    if (l < len) h[l] = (((h[l] + f0 * x0[l]) + f1 * x1[l]) + f2 * x2[l]) + f3 * x3[l];
}

// Values tabulated per row and the update of the cells (l, i), l < len, of
// one row from its transposed values x (x[l] = X[k,l]) and xi = X[k,i]: the
// factors and terms of hessian_kernel and hessian_robust_kernel. Plain rows
// go four at a time; four robust rows' factors do not fit in registers.
struct PlainCells {  // v = (r*r)*w; += ((v * X[k,i]) * X[k,l])
    static constexpr int kValues = 1;
    static constexpr int kRowsAtOnce = 4;
    static void tabulate(double r, double w, int, double* v) noexcept { v[0] = (r * r) * w; }
    static void add(double* h, const double* x, const double* v, double xi, int len) noexcept {
        add_scaled(h, x, v[0] * xi, len);
    }
    static void add_rows_at_once(double* h, const double* const* x, const double* v, int i,
                                 int len) noexcept {
        add_scaled4(h, x[0], x[1], x[2], x[3], v[0] * x[0][i], v[1] * x[1][i], v[2] * x[2][i],
                    v[3] * x[3][i], len);
    }
};

struct RobustCells {  // v = z, z*z, psi, psi'; += (b + a) with a, b of HessianR
    static constexpr int kValues = 4;
    static constexpr int kRowsAtOnce = 1;
    static void tabulate(double r, double w, int method, double* v) noexcept {
        v[0] = r * std::sqrt(w);
        v[1] = v[0] * v[0];
        robust_psi(v[0], method, &v[2], &v[3]);
    }
    static void add(double* h, const double* x, const double* v, double xi, int len) noexcept {
        add_robust(h, x, v[0] * xi, v[1] * xi, v[2], v[3], len);
    }
    static void add_rows_at_once(double* h, const double* const* x, const double* v, int i,
                                 int len) noexcept {
        add(h, x[0], v, x[0][i], len);
    }
};

// The cells (0 .. rows - 1, column) of a tile, counted in the tile's
// transposed block (band a's columns, then band b's), their sums at offset
// in the tile's stretch.
struct Segment {
    int column;
    int rows;
    int64_t offset;
};

struct Tile {
    int lo, lo_columns;   // band a: columns lo .. lo + lo_columns - 1
    int hi, hi_columns;   // band b; hi_columns = 0 for a diagonal tile (a = b)
    int block;            // rows per transposed block
    int first_segment;    // its segments: [first_segment, first_segment + segments)
    int segments;
    int64_t cells;
    double* sums;
};

struct InformationPlan {
    const double* X;
    const double* w;
    const double* r;
    int64_t n;
    int p;
    int method;
    int threads;
    int ntiles;
    Tile* tiles;           // ntiles, the largest first
    const Segment* segments;
    double* values;        // kValues per row of the chunk
    double* blocks;        // per thread, block_doubles
    int64_t block_doubles;
};

// The segments' cells over the nb rows of a transposed block of 'columns'
// columns, rows in ascending order (kRowsAtOnce at a time, then one by one).
template <class Cells>
void add_rows(const Segment* sg, int nseg, double* acc, const double* xt, const double* v,
              int nb, int columns) noexcept {
    constexpr int V = Cells::kValues;
    constexpr int R = Cells::kRowsAtOnce;
    int kk = 0;
    for (; kk + R <= nb; kk += R) {
        const double* x[R];
        for (int m = 0; m < R; ++m) x[m] = xt + static_cast<int64_t>(kk + m) * columns;
        for (int s = 0; s < nseg; ++s)
            Cells::add_rows_at_once(acc + sg[s].offset, x, v + kk * V, sg[s].column,
                                    sg[s].rows);
    }
    for (; kk < nb; ++kk) {
        const double* x = xt + static_cast<int64_t>(kk) * columns;
        for (int s = 0; s < nseg; ++s)
            Cells::add(acc + sg[s].offset, x, v + kk * V, x[sg[s].column], sg[s].rows);
    }
}

// xt[kk*stride + j] = X[k0 + kk, j] for kk < nb, j < p, row by row: the
// stores run contiguously and the p columns' current lines stay in cache.
void transpose_rows(const double* X, int64_t n, int p, int64_t k0, int nb, double* xt,
                    int stride) noexcept {
    for (int kk = 0; kk < nb; ++kk) {
        const double* x = X + k0 + kk;
        double* out = xt + static_cast<int64_t>(kk) * stride;
        for (int j = 0; j < p; ++j) out[j] = x[j * n];
    }
}

// The tile's cells over rows [k0, k1); v the chunk's row values (from k0),
// xt the thread's block.
template <class Cells>
void add_tile(const InformationPlan& pl, const Tile& t, int64_t k0, int64_t k1,
              double* xt) noexcept {
    const int columns = t.lo_columns + t.hi_columns;
    for (int64_t kb = k0; kb < k1; kb += t.block) {
        const int nb = static_cast<int>(k1 - kb < t.block ? k1 - kb : t.block);
        transpose_rows(pl.X + static_cast<int64_t>(t.lo) * pl.n, pl.n, t.lo_columns, kb, nb, xt,
                        columns);
        if (t.hi_columns > 0) {
            transpose_rows(pl.X + static_cast<int64_t>(t.hi) * pl.n, pl.n, t.hi_columns, kb, nb,
                            xt + t.lo_columns, columns);
        }
        add_rows<Cells>(pl.segments + t.first_segment, t.segments, t.sums, xt,
                        pl.values + (kb - k0) * Cells::kValues, nb, columns);
    }
}

// The first column of band a of b bands of p columns.
inline int band_start(int p, int a, int b) noexcept {
    return static_cast<int>(vekra::part_start(p, a, b));
}

// Cuts the triangle into the tiles of b bands: their segments, blocks and
// sums (scratch), the largest tiles first.
void plan_tiles(InformationPlan& pl, int b) {
    const int p = pl.p;
    pl.ntiles = b * (b + 1) / 2;
    pl.tiles = reinterpret_cast<Tile*>(R_alloc(static_cast<size_t>(pl.ntiles), sizeof(Tile)));
    Segment* sg = reinterpret_cast<Segment*>(
        R_alloc(static_cast<size_t>(p) * b, sizeof(Segment)));
    int nt = 0, ns = 0;
    int64_t nsums = 0, widest = 0;
    for (int a = 0; a < b; ++a) {
        for (int c = a; c < b; ++c) {
            Tile& t = pl.tiles[nt++];
            t.lo = band_start(p, a, b);
            t.lo_columns = band_start(p, a + 1, b) - t.lo;
            t.hi = band_start(p, c, b);
            t.hi_columns = a == c ? 0 : band_start(p, c + 1, b) - t.hi;
            const int columns = t.lo_columns + t.hi_columns;
            t.block = block_rows(static_cast<int>(pl.n), columns);
            if (t.block < 1) t.block = 1;
            if (static_cast<int64_t>(t.block) * columns > widest)
                widest = static_cast<int64_t>(t.block) * columns;
            t.first_segment = ns;
            t.cells = 0;
            const int first_i = a == c ? t.lo : t.hi;
            const int last_i = a == c ? t.lo + t.lo_columns : t.hi + t.hi_columns;
            for (int i = first_i; i < last_i; ++i) {
                const int rows = a == c ? i - t.lo + 1 : t.lo_columns;
                const int column = a == c ? i - t.lo : t.lo_columns + (i - t.hi);
                sg[ns++] = Segment{column, rows, t.cells};
                t.cells += rows;
            }
            t.segments = ns - t.first_segment;
            nsums += t.cells + kCellPad;
        }
    }
    double* sums = vekra::scratch_doubles(nsums);
    std::memset(sums, 0, sizeof(double) * static_cast<size_t>(nsums));
    for (int k = 0; k < pl.ntiles; ++k) {
        pl.tiles[k].sums = sums;
        sums += pl.tiles[k].cells + kCellPad;
    }
    // the largest tiles first, so that the last ones taken are small
    for (int k = 1; k < pl.ntiles; ++k)
        for (int m = k; m > 0 && pl.tiles[m - 1].cells < pl.tiles[m].cells; --m) {
            const Tile tmp = pl.tiles[m];
            pl.tiles[m] = pl.tiles[m - 1];
            pl.tiles[m - 1] = tmp;
        }
    pl.segments = sg;
    pl.block_doubles = widest + kCellPad;
}

// The information (Cells = PlainCells) or the robust information
// (RobustCells) of the design into the p x p matrix H.
template <class Cells>
void information_threaded(const Design& d, int method, int requested, double* H) {
    const int64_t P = d.p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (d.p == 0) return;
    const int64_t cells = tri(P);
    InformationPlan pl;
    pl.X = d.X;
    pl.w = d.w;
    pl.r = d.r;
    pl.n = d.n;
    pl.p = d.p;
    pl.method = method;
    pl.threads = vekra::thread_count(requested, pl.n * cells, kGrain);
    int bands = 1;
    while (bands < d.p && bands * (bands + 1) / 2 < kTilesPerThread * (pl.threads - 1) + 1)
        ++bands;
    plan_tiles(pl, bands);
    if (pl.threads > pl.ntiles) pl.threads = pl.ntiles;
    int64_t step = kInformationChunkWork / cells;
    if (step > kChunkMaxRows) step = kChunkMaxRows;
    if (step < 1) step = 1;
    pl.values = vekra::scratch_doubles((pl.n < step ? pl.n : step) * Cells::kValues);
    pl.blocks = vekra::scratch_doubles(pl.block_doubles * pl.threads);
    for (int64_t k0 = 0; k0 < pl.n; k0 += step) {
        const int64_t k1 = pl.n - k0 < step ? pl.n : k0 + step;
#pragma omp parallel num_threads(vekra::start_team(pl.threads)) if (pl.threads > 1)
        {
#pragma omp for schedule(dynamic, 4096)
            for (int64_t k = k0; k < k1; ++k)
                Cells::tabulate(pl.r[k], pl.w[k], pl.method, pl.values + (k - k0) * Cells::kValues);
            double* xt = pl.blocks + pl.block_doubles * vekra::team_rank();
#pragma omp for schedule(dynamic, 1)
            for (int t = 0; t < pl.ntiles; ++t) add_tile<Cells>(pl, pl.tiles[t], k0, k1, xt);
        }
        if (k1 < pl.n) R_CheckUserInterrupt();
    }
    for (int k = 0; k < pl.ntiles; ++k) {
        const Tile& t = pl.tiles[k];
        for (int s = t.first_segment; s < t.first_segment + t.segments; ++s) {
            const Segment& sg = pl.segments[s];
            const int64_t i = sg.column < t.lo_columns ? t.lo + sg.column
                                                       : t.hi + (sg.column - t.lo_columns);
            for (int l = 0; l < sg.rows; ++l) H[t.lo + l + i * P] = t.sums[sg.offset + l];
        }
    }
    copy_upper_to_lower(H, d.p);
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

// ---------------------------------------------------------------------------
// Threaded twins of the four entry points above, for the R interface: the
// same arguments and one more, the number of threads asked for (an integer
// scalar; below 2, or for small inputs, one thread). The same bits at every
// thread count; interruptible between chunks of rows. Each protects 1.

VEKRA_ENTRY SEXP score_threads(SEXP X, SEXP w, SEXP r, SEXP threads) {
    const char* fn = "score_threads";
    const Design d = design_args(X, w, r, fn);
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score_threaded(d, false, 0, requested, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP Hessian_threads(SEXP X, SEXP w, SEXP r, SEXP threads) {
    const char* fn = "Hessian_threads";
    const Design d = design_args(X, w, r, fn);
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    information_threaded<PlainCells>(d, 0, requested, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP scoreR_threads(SEXP X, SEXP w, SEXP r, SEXP method, SEXP threads) {
    const char* fn = "scoreR_threads";
    const Design d = design_args(X, w, r, fn);
    const int code = vekra::int_scalar(method, fn, "method");
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score_threaded(d, true, code, requested, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP HessianR_threads(SEXP X, SEXP w, SEXP r, SEXP method, SEXP threads) {
    const char* fn = "HessianR_threads";
    const Design d = design_args(X, w, r, fn);
    const int code = vekra::int_scalar(method, fn, "method");
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    information_threaded<RobustCells>(d, code, requested, REAL(result));
    Rf_unprotect(1);
    return result;
}
