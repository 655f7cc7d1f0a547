// Score vector and information matrix of the log-linear variance model,
// plain (squared standardized residuals) and robust (Huber or biweight psi):
// the .Call routines, which check and allocate; the kernels are in
// variance-kernels.cpp.
//
// The entry points run score() and information() below on the calling
// thread, in one chunk, without interrupts; their twins for the R interface
// run the same functions over threads, in chunks of rows with a check for a
// user interrupt between chunks. The threads split the columns of the score
// and the cells of the information, never the rows of one sum, so every
// thread count gives the entry points' bits. Scratch comes from R_alloc and
// every frame holds plain values only, so the jump of an interrupt leaks
// nothing.
#include "vekra.h"

#include <cstring>

namespace {

using std::int64_t;

// Shared argument checks: n from the residuals, p from the columns of X,
// X must hold n*p elements and w at least n.
struct VarianceDesign {
    const double* X;
    const double* w;
    const double* r;
    int n;
    int p;
};

VarianceDesign design_args(SEXP X, SEXP w, SEXP r, const char* fn) {
    VarianceDesign d;
    d.r = vekra::real_arg(r, 0, fn, "r", nullptr);
    d.n = vekra::length_of(r, fn, "r");
    int nrow = 0;
    vekra::real_matrix_dims(X, fn, "X", &nrow, &d.p);
    d.X = vekra::real_arg(X, static_cast<int64_t>(d.n) * d.p, fn, "X",
                          "length(r) x ncol(X)");
    d.w = vekra::real_arg(w, d.n, fn, "w", "one weight per element of 'r'");
    return d;
}

// Accumulator updates per chunk between two checks for an interrupt: tens of
// milliseconds of the score on one thread, about a hundred of the
// information.
constexpr int64_t kScoreChunkWork = int64_t(1) << 26;
constexpr int64_t kInformationChunkWork = int64_t(1) << 28;
// Accumulator updates per thread below which fewer threads are used.
constexpr int64_t kUpdateGrain = int64_t(1) << 17;
// Cells of the information per thread at least: a team of more threads than
// that waits for its transposed blocks longer than it sums them.
constexpr int64_t kCellsPerThread = 8;
constexpr int kTilesPerThread = 2;
inline int64_t tri(int64_t i) noexcept { return i * (i + 1) / 2; }

// Bands of columns for a team of `threads`: the fewest whose tiles number
// at least kTilesPerThread per thread, so that the threads can even out,
// and at most p. Each tile reads its bands' columns, so more bands read X
// more often.
int information_bands(int p, int threads) noexcept {
    const int per = kTilesPerThread;
    int m = 1;
    while (m < p && m * (m + 1) / 2 < per * threads) ++m;
    return m;
}

// The score (robust or plain) of the design into s, on `threads` threads,
// interruptible between chunks of rows. Each thread takes a range of whole
// groups of four columns (the kernel's unrolling: a thread that summed a
// few columns one by one would read r and w once per column), or one column
// when there are as many threads as columns.
void score(const VarianceDesign& d, bool robust, int method, int threads, bool interruptible,
           double* s) {
    for (int j = 0; j < d.p; ++j) s[j] = 0.0;
    if (d.p == 0) return;
    int64_t step = kScoreChunkWork / d.p;
    if (step < 1) step = 1;
    vekra::for_chunks(d.n, interruptible ? step : d.n, threads, interruptible,
                      [&](int64_t first, int64_t last, int rank, int size) noexcept {
                          const int64_t unit = size >= d.p ? 1 : 4;
                          int64_t g0, g1;
                          vekra::part_of(0, (d.p + unit - 1) / unit, rank, size, &g0, &g1);
                          const int j0 = static_cast<int>(unit * g0);
                          const int j1 = static_cast<int>(unit * g1 < d.p ? unit * g1 : d.p);
                          if (j0 < j1)
                              vekra::variance_score(d.X, d.n, d.p, d.w, d.r, robust, method, j0,
                                                    j1, first, last, s);
                          return vekra::kNoBadCode;
                      });
}

// One thread per group of four columns, or per column when there are as
// many threads as columns (between the two, as many as groups).
int score_threads_for(int requested, const VarianceDesign& d) noexcept {
    const int t = vekra::thread_count(requested, static_cast<int64_t>(d.n) * d.p, kUpdateGrain);
    const int groups = (d.p + 3) / 4;
    if (t >= d.p) return d.p > 0 ? d.p : 1;
    return t < groups ? t : (groups > 0 ? groups : 1);
}

// The information (robust or plain) of the design into the p x p matrix H.
// One thread sums the whole triangle as one tile. A team cuts the columns
// into bands and the triangle into the tiles of pairs of bands; in each
// chunk of rows the threads take the tiles one at a time, the largest
// first, and each transposes only its tile's columns into its own buffer
// and adds the chunk's rows to its cells in ascending order. The threads
// share no data and wait for each other only at the end of a chunk, where a
// thread slowed by another process has taken fewer tiles. Every cell takes
// the rows in the entry points' order, so every thread count gives their
// bits.
void information(const VarianceDesign& d, bool robust, int method, int threads,
                 bool interruptible, double* H) {
    const int64_t P = d.p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (d.p == 0 || d.n == 0) return;
    const int bands = threads < 2 ? 1 : information_bands(d.p, threads);
    const int count = bands * (bands + 1) / 2;
    auto* tiles = reinterpret_cast<vekra::InformationTile*>(
        R_alloc(static_cast<size_t>(count), sizeof(vekra::InformationTile)));
    int64_t most = 0, most_cells = 0;
    for (int gap = bands - 1, t = 0; gap >= 0; --gap) {  // off the diagonal first
        for (int a = 0; a + gap < bands; ++a, ++t) {
            const int b = a + gap;
            const int l0 = d.p * a / bands, l1 = d.p * (a + 1) / bands;
            const int i0 = d.p * b / bands, i1 = d.p * (b + 1) / bands;
            tiles[t] = vekra::InformationTile{l0, l1, i0, i1, gap > 0 ? l1 - l0 : 0};
            const int64_t need = vekra::information_tile_scratch(tiles[t]);
            if (need > most) most = need;
            const int64_t cells = int64_t(l1 - l0) * (i1 - i0);
            if (cells > most_cells) most_cells = cells;
        }
    }
    const int64_t tile_scratch = most;
    const int64_t stride = most + (threads < 2 ? 0 : most_cells) + 8;  // a line apart
    double* scratch = vekra::scratch_doubles(stride * threads);
    int64_t step = kInformationChunkWork / tri(P);
    if (step < 1) step = 1;
    if (!interruptible) step = d.n;
    const int64_t chunks = (d.n + step - 1) / step;
    auto* taken = reinterpret_cast<int64_t*>(R_alloc(static_cast<size_t>(chunks), sizeof(int64_t)));
    for (int64_t c = 0; c < chunks; ++c) taken[c] = 0;
    vekra::for_chunks(d.n, step, threads, interruptible,
                      [&](int64_t first, int64_t last, int rank, int size) noexcept {
                          double* x = scratch + stride * rank;
                          int64_t* next = taken + first / step;
                          for (;;) {
                              const int64_t t = size > 1 ? __atomic_fetch_add(next, 1, __ATOMIC_RELAXED)
                                                         : (*next)++;
                              if (t >= count) break;
                              const vekra::InformationTile& q = tiles[t];
                              if (size < 2) {
                                  vekra::information_tile(d.X, d.n, d.w, d.r, robust, method, q,
                                                          first, last, x, H + q.i0 * P + q.l0, P);
                                  continue;
                              }
                              // the tile's cells in the thread's own lines
                              const int rows = q.l1 - q.l0, cols = q.i1 - q.i0;
                              double* cells = x + tile_scratch;
                              for (int i = 0; i < cols; ++i)
                                  std::memcpy(cells + int64_t(i) * rows, H + (q.i0 + i) * P + q.l0,
                                              sizeof(double) * rows);
                              vekra::information_tile(d.X, d.n, d.w, d.r, robust, method, q,
                                                      first, last, x, cells, rows);
                              for (int i = 0; i < cols; ++i)
                                  std::memcpy(H + (q.i0 + i) * P + q.l0, cells + int64_t(i) * rows,
                                              sizeof(double) * rows);
                          }
                          return vekra::kNoBadCode;
                      });
    vekra::copy_upper_to_lower(H, d.p);
}

// A team of two cuts the columns into three bands and transposes each
// column in three tiles; with fewer than kPairColumns columns that costs
// more than the second thread saves, and one thread sums the whole triangle.
constexpr int kPairColumns = 32;

int information_threads_for(int requested, const VarianceDesign& d) noexcept {
    const int64_t cells = tri(d.p);
    const int t = vekra::thread_count(requested, d.n * cells, kUpdateGrain);
    const int64_t most = cells / kCellsPerThread;
    const int chosen = most < 1 ? 1 : (t < most ? t : static_cast<int>(most));
    return chosen == 2 && d.p < kPairColumns ? 1 : chosen;
}

}  // namespace

// ---------------------------------------------------------------------------
// .Call entry points; each protects its one result.

// Score vector s_j = sum_k (r_k^2 w_k - 1) X[k,j], length ncol(X).
VEKRA_ENTRY SEXP score(SEXP X, SEXP w, SEXP r) {
    const VarianceDesign d = design_args(X, w, r, "score");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score(d, false, 0, 1, false, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Information matrix H[j,l] = sum_k r_k^2 w_k X[k,j] X[k,l], p x p.
VEKRA_ENTRY SEXP Hessian(SEXP X, SEXP w, SEXP r) {
    const VarianceDesign d = design_args(X, w, r, "Hessian");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    information(d, false, 0, 1, false, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Robust score s_j = sum_k (psi(z_k) z_k - 1) X[k,j], z_k = r_k sqrt(w_k).
VEKRA_ENTRY SEXP scoreR(SEXP X, SEXP w, SEXP r, SEXP method) {
    const VarianceDesign d = design_args(X, w, r, "scoreR");
    const int code = vekra::int_scalar(method, "scoreR", "method");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score(d, true, code, 1, false, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Robust information H[j,l] = sum_k (psi'(z_k) z_k^2 + psi(z_k) z_k) X[k,j] X[k,l].
VEKRA_ENTRY SEXP HessianR(SEXP X, SEXP w, SEXP r, SEXP method) {
    const VarianceDesign d = design_args(X, w, r, "HessianR");
    const int code = vekra::int_scalar(method, "HessianR", "method");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    information(d, true, code, 1, false, REAL(result));
    Rf_unprotect(1);
    return result;
}

// ---------------------------------------------------------------------------
// Threaded twins of the four entry points above, for the R interface: the
// same arguments and one more, the number of threads asked for (an integer
// scalar; below 2, or for small inputs, one thread). The same bits at every
// thread count; interruptible between chunks of rows. Each protects 1.

VEKRA_ENTRY SEXP score_call(SEXP X, SEXP w, SEXP r, SEXP threads) {
    const char* fn = "score_call";
    const VarianceDesign d = design_args(X, w, r, fn);
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score(d, false, 0, score_threads_for(requested, d), true, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP Hessian_call(SEXP X, SEXP w, SEXP r, SEXP threads) {
    const char* fn = "Hessian_call";
    const VarianceDesign d = design_args(X, w, r, fn);
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    information(d, false, 0, information_threads_for(requested, d), true, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP scoreR_call(SEXP X, SEXP w, SEXP r, SEXP method, SEXP threads) {
    const char* fn = "scoreR_call";
    const VarianceDesign d = design_args(X, w, r, fn);
    const int code = vekra::int_scalar(method, fn, "method");
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, d.p));
    score(d, true, code, score_threads_for(requested, d), true, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP HessianR_call(SEXP X, SEXP w, SEXP r, SEXP method, SEXP threads) {
    const char* fn = "HessianR_call";
    const VarianceDesign d = design_args(X, w, r, fn);
    const int code = vekra::int_scalar(method, fn, "method");
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.p, d.p));
    information(d, true, code, information_threads_for(requested, d), true, REAL(result));
    Rf_unprotect(1);
    return result;
}
