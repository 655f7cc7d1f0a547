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
// milliseconds of the score on one thread, some tens of the information.
constexpr int64_t kScoreChunkWork = int64_t(1) << 26;
constexpr int64_t kInformationChunkWork = int64_t(1) << 27;
// Accumulator updates per thread below which fewer threads are used.
constexpr int64_t kUpdateGrain = int64_t(1) << 17;
// Cell updates per thread of the information below which fewer threads are
// used: a few milliseconds of one thread's work, more than a team takes to
// start when the machine is busy.
constexpr int64_t kInformationGrain = int64_t(1) << 22;
inline int64_t tri(int64_t i) noexcept { return i * (i + 1) / 2; }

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

// The tiles of the upper triangle: band m holds the columns
// [4m, min(4m + 4, p)), and tile (a, b), a <= b, the cells with l in band a
// and i in band b. They go in strips of about `strip` bands of i, each
// strip along l, so that a thread's run of consecutive tiles reads few bands.
struct InformationPlan {
    int tiles = 0;
    vekra::InformationTile* tile = nullptr;
    int64_t* cost_before = nullptr;  // cells summed by the tiles before tile g; [tiles] all
    int runs = 0;                    // the runs of a team, run r from tile run_start[r]
    int* run_start = nullptr;
};

int information_tiles(int p) noexcept {
    const int bands = (p + vekra::kTileSide - 1) / vekra::kTileSide;
    return bands * (bands + 1) / 2;
}

// The runs of consecutive tiles over at most `threads` threads whose largest
// holds the fewest cells: the least bound that runs filled in turn up to it
// keep within `threads` runs (bisected), and those runs. Fewer runs than
// threads where more would not lower the largest (at p = 5, tiles of 10, 4
// and 1 cells: two runs).
int runs_within(const InformationPlan& plan, int64_t bound, int* start) noexcept {
    int runs = 0;
    int64_t run_first = 0;
    for (int g = 0; g < plan.tiles; ++g) {
        if (g == 0 || plan.cost_before[g + 1] - run_first > bound) {
            if (start) start[runs] = g;
            ++runs;
            run_first = plan.cost_before[g];
        }
    }
    if (start) start[runs] = plan.tiles;
    return runs;
}

void balance_runs(InformationPlan* plan, int threads) {
    int64_t lo = 0, hi = plan->cost_before[plan->tiles];
    for (int g = 0; g < plan->tiles; ++g) {
        const int64_t cells = plan->cost_before[g + 1] - plan->cost_before[g];
        if (cells > lo) lo = cells;
    }
    if (threads < 2) lo = hi;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (runs_within(*plan, mid, nullptr) <= threads) hi = mid;
        else lo = mid + 1;
    }
    plan->run_start = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(plan->tiles) + 2, sizeof(int)));
    plan->runs = runs_within(*plan, lo, plan->run_start);
}

InformationPlan information_plan(int p, int threads) {
    const int side = vekra::kTileSide;
    const int bands = (p + side - 1) / side;
    InformationPlan plan;
    plan.tiles = information_tiles(p);
    plan.tile = reinterpret_cast<vekra::InformationTile*>(
        R_alloc(static_cast<size_t>(plan.tiles), sizeof(vekra::InformationTile)));
    plan.cost_before = reinterpret_cast<int64_t*>(
        R_alloc(static_cast<size_t>(plan.tiles) + 1, sizeof(int64_t)));
    int strip = 1;
    while ((strip + 1) * (strip + 1) * threads <= plan.tiles) ++strip;
    auto end_of = [&](int m) { return side * (m + 1) < p ? side * (m + 1) : p; };
    // as many strips as whole strips fit, their bands spread evenly, so that
    // no strip is a few narrow bands whose run of tiles reads every band
    const int strips = bands / strip > 0 ? bands / strip : 1;
    int g = 0;
    plan.cost_before[0] = 0;
    for (int s = 0; s < strips; ++s) {
        const int b0 = static_cast<int>(int64_t(s) * bands / strips);
        const int b1 = static_cast<int>(int64_t(s + 1) * bands / strips);
        for (int a = 0; a < b1; ++a) {
            for (int b = a > b0 ? a : b0; b < b1; ++b, ++g) {
                plan.tile[g] = vekra::InformationTile{side * a, end_of(a), side * b, end_of(b)};
                const vekra::InformationTile& t = plan.tile[g];
                plan.cost_before[g + 1] = plan.cost_before[g] + int64_t(t.l1 - t.l0) * (t.i1 - t.i0);
            }
        }
    }
    balance_runs(&plan, threads);
    return plan;
}

// Rows per block: a thread's tiles take the block's columns in turn while
// they stay in its cache. One thread reads all p columns; a thread of a
// team about 8 * sqrt(tiles / threads), the bands of a square of its share
// of the tiles.
constexpr int64_t kBlockDoubles = int64_t(1) << 16;
constexpr int kMostBlockRows = 1024;
constexpr int kLeastBlockRows = 64;
int information_block_rows(int p, int threads, int tiles) noexcept {
    int64_t columns = p;
    if (threads > 1) {
        const int64_t share = tiles / threads;
        int64_t side = 1;
        while ((side + 1) * (side + 1) <= share) ++side;
        if (2 * vekra::kTileSide * side < columns) columns = 2 * vekra::kTileSide * side;
    }
    const int64_t rows = kBlockDoubles / (columns > 0 ? columns : 1);
    return static_cast<int>(rows > kMostBlockRows ? kMostBlockRows
                                                  : (rows < kLeastBlockRows ? kLeastBlockRows : rows));
}

// The information (robust or plain) of the design into the p x p matrix H,
// on `threads` threads, interruptible between chunks of rows. Each thread
// takes a run of consecutive tiles holding its share of the cells and sums
// them over the rows of the chunk block by block; one thread takes them all
// (the entry points).
void information(const VarianceDesign& d, bool robust, int method, int threads,
                 bool interruptible, double* H) {
    const int64_t P = d.p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (d.p == 0 || d.n == 0) return;
    const InformationPlan plan = information_plan(d.p, threads);
    const int side = vekra::kTileSide;
    const int64_t cells_per_tile = side * side;  // 128 bytes: tiles share no cache line
    const int64_t block = information_block_rows(d.p, threads, plan.tiles);
    const int64_t values = robust ? vekra::kRobustRowValues : 1;
    const int team = threads < 2 ? 1 : threads;
    double* cells = vekra::scratch_doubles(plan.tiles * cells_per_tile + 8);
    cells += (8 - (reinterpret_cast<uintptr_t>(cells) / sizeof(double)) % 8) % 8;
    std::memset(cells, 0, sizeof(double) * static_cast<size_t>(plan.tiles * cells_per_tile));
    double* rows = vekra::scratch_doubles(team * (values * block + 8));
    // chunks of rows by their work: whole blocks, or where a block is more
    // work than a chunk (thousands of columns), pairs of rows, so that an
    // interrupt is seen soon however many columns there are
    int64_t step = kInformationChunkWork * team / tri(P);
    step -= step >= block ? step % block : step % 2;
    if (step < 2) step = 2;
    vekra::for_chunks(d.n, interruptible ? step : d.n, threads, interruptible,
                      [&](int64_t first, int64_t last, int rank, int size) noexcept {
                          // a run a thread; a team the runtime started smaller
                          // than the plan takes consecutive runs a thread
                          int64_t r0, r1;
                          vekra::part_of(0, plan.runs, rank, size, &r0, &r1);
                          const int g0 = plan.run_start[r0], g1 = plan.run_start[r1];
                          double* v = rows + rank * (values * block + 8);
                          for (int64_t k0 = first; k0 < last && g0 < g1; k0 += block) {
                              const int nb = static_cast<int>(last - k0 < block ? last - k0 : block);
                              vekra::information_row_values(d.w, d.r, robust, method, k0, nb, block, v);
                              for (int g = g0; g < g1; ++g)
                                  vekra::information_cells(d.X, d.n, v, block, robust, plan.tile[g],
                                                           k0, nb, cells + g * cells_per_tile);
                          }
                          return vekra::kNoBadCode;
                      });
    for (int g = 0; g < plan.tiles; ++g) {
        const vekra::InformationTile& t = plan.tile[g];
        const double* c = cells + g * cells_per_tile;
        for (int i = t.i0; i < t.i1; ++i)
            for (int l = t.l0; l < t.l1 && l <= i; ++l)
                H[i * P + l] = c[(i - t.i0) * side + (l - t.l0)];
    }
    vekra::copy_upper_to_lower(H, d.p);
}

// One thread per run of the plan of the threads the work can keep busy.
int information_threads_for(int requested, const VarianceDesign& d) {
    const int t = vekra::thread_count(requested, d.n * tri(d.p), kInformationGrain);
    if (t < 2 || d.p == 0) return 1;
    return information_plan(d.p, t).runs;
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
