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
#include <cstdlib>
#include <thread>
#include <x86intrin.h>
static unsigned long long prof_t[64][4];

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

// The information of a team: the rows go in blocks, each transposed once
// into a ring of shared buffers, and the upper triangle is cut into tiles
// (pairs of bands of columns) whose cells sum every block of the ring.
// Nobody waits for the whole team: a thread takes whatever is free, a block
// to transpose when its buffer has been read by every tile, or a tile whose
// next block is ready, and sums that tile over every ready block in turn.
// One tile is summed by one thread at a time, block after block, so every
// cell takes the rows in ascending order and the bits are those of one
// thread; a thread slowed by another process takes less of the work.
struct InformationTeam {
    const double* X;
    const double* w;
    const double* r;
    int64_t n;
    int p;
    bool robust;
    int method;
    int block_rows;              // rows per block (the last one may be shorter)
    int slots;                   // buffers in the ring
    int64_t slot_stride;         // doubles per buffer: block_rows x p, then the row values
    double* ring;
    int tiles;
    const vekra::InformationTile* tile;  // with ioff = i0 - l0: cells read full rows
    double* const* cells;                // each tile's own cells, (i - i0) * rows + (l - l0)
    int64_t* line;                       // the counters below, a cache line each
    int bands;
    const int* bound;                    // band a: columns [bound[a], bound[a + 1])
    // counter c at line[c * kLine]
    int64_t* at(int64_t c) const noexcept { return line + c * kLine; }
    static constexpr int64_t kLine = 8;
    // next block to transpose; tiles done with their chunk (cumulative);
    // per slot, blocks transposed into it and tile-blocks read from it
    // (cumulative); per tile, claimed by a thread and its next block
    int64_t* next_block() const noexcept { return at(0); }
    int64_t* done() const noexcept { return at(1); }
    int64_t* ready(int s) const noexcept { return at(2 + s); }
    int64_t* read(int s) const noexcept { return at(2 + slots + s); }
    int64_t* claim(int g) const noexcept { return at(2 + 2 * slots + 2 * g); }
    int64_t* tile_next(int g) const noexcept { return at(3 + 2 * slots + 2 * g); }
    int64_t counters() const noexcept { return 2 + 2 * int64_t(slots) + 2 * int64_t(tiles); }
};

inline int64_t load(const int64_t* x) noexcept { return __atomic_load_n(x, __ATOMIC_ACQUIRE); }
inline void store(int64_t* x, int64_t v) noexcept { __atomic_store_n(x, v, __ATOMIC_RELEASE); }
inline void bump(int64_t* x) noexcept { __atomic_fetch_add(x, 1, __ATOMIC_ACQ_REL); }
inline bool take(int64_t* x, int64_t from) noexcept {
    return __atomic_compare_exchange_n(x, &from, from + 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED);
}
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Blocks [b0, b1) of the team's rows, by every thread of the team; returns
// when every tile has summed them. Block b sits in slot b % slots; its
// transpose waits until each tile has read the block b - slots.
void information_team_blocks(const InformationTeam& q, int64_t b0, int64_t b1, int64_t goal,
                             int rank, int size) noexcept {
    const int64_t G = q.tiles;
    const int first = static_cast<int>(G * rank / size);
    int idle = 0;
    unsigned long long t_last = __rdtsc();
    auto tick = [&](int k) { unsigned long long now = __rdtsc(); prof_t[rank][k] += now - t_last; t_last = now; };
    for (;;) {
        const int64_t b = load(q.next_block());
        if (b < b1) {
            const int s = static_cast<int>(b % q.slots);
            if (load(q.read(s)) >= G * (b / q.slots)) {
                if (take(q.next_block(), b)) {
                    double* xt = q.ring + s * q.slot_stride;
                    const int64_t k0 = b * q.block_rows;
                    const int nb = static_cast<int>(q.n - k0 < q.block_rows ? q.n - k0 : q.block_rows);
                    vekra::information_row_values(q.w, q.r, q.robust, q.method, k0, nb,
                                                  xt + int64_t(q.block_rows) * q.p);
                    for (int a = 0; a < q.bands; ++a) {
                        const int c0 = q.bound[a], c1 = q.bound[a + 1];
                        vekra::transpose_rows(q.X, q.n, c0, c1, k0, nb, c1 - c0,
                                              xt + int64_t(q.block_rows) * c0);
                    }
                    bump(q.ready(s));
                    tick(0);
                }
                idle = 0;
                continue;
            }
        }
        bool worked = false;
        for (int j = 0; j < q.tiles && !worked; ++j) {
            const int g = (first + j) % q.tiles;
            int64_t t = load(q.tile_next(g));
            if (t >= b1 || load(q.ready(static_cast<int>(t % q.slots))) <= t / q.slots) continue;
            if (load(q.claim(g)) != 0 || !take(q.claim(g), 0)) continue;
            t = load(q.tile_next(g));
            const vekra::InformationTile& tile = q.tile[g];
            const char* er = std::getenv("VEKRA_RUN");
            const int64_t tend = er ? t + std::atoi(er) : b1;
            while (t < b1 && t < tend) {
                const int s = static_cast<int>(t % q.slots);
                if (load(q.ready(s)) <= t / q.slots) break;
                const double* xt = q.ring + s * q.slot_stride;
                const int64_t k0 = t * q.block_rows;
                const int nb = static_cast<int>(q.n - k0 < q.block_rows ? q.n - k0 : q.block_rows);
                const double* v = xt + int64_t(q.block_rows) * q.p;
                vekra::information_cells(xt + int64_t(q.block_rows) * tile.l0, tile.l1 - tile.l0,
                                         xt + int64_t(q.block_rows) * tile.i0, tile.i1 - tile.i0,
                                         v, nb, q.robust, tile, q.cells[g], tile.l1 - tile.l0);
                bump(q.read(s));
                ++t;
            }
            store(q.tile_next(g), t);
            if (t == b1) bump(q.done());
            store(q.claim(g), 0);
            tick(1);
            worked = true;
        }
        if (worked) {
            idle = 0;
            continue;
        }
        if (load(q.done()) >= goal) { tick(2); return; }
        if (++idle < 64) relax();
        else std::this_thread::yield();
        tick(2);
    }
}

// Rows per block of a team: about kTeamBlockBytes of transposed rows, a
// multiple of 8 rows so that the blocks start on cache lines; buffers in the
// ring, so that a thread can run ahead of the slowest tile by that many
// blocks.
constexpr int64_t kTeamBlockBytes = int64_t(1) << 19;
constexpr int kTeamSlots = 8;

int team_block_rows(int p) noexcept {
    const char* e = std::getenv("VEKRA_TB");
    int64_t b = (e ? std::atoll(e) : kTeamBlockBytes) / (int64_t(sizeof(double)) * p);
    b -= b % 8;
    return static_cast<int>(b < 8 ? 8 : b);
}

// The information (robust or plain) of the design into the p x p matrix H.
// One thread sums the whole triangle as one tile, block by block (the entry
// points); a team shares the transposed blocks (InformationTeam above).
void information(const VarianceDesign& d, bool robust, int method, int threads,
                 bool interruptible, double* H) {
    const int64_t P = d.p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (d.p == 0 || d.n == 0) return;
    const char* force = std::getenv("VEKRA_TEAM1");
    if (threads < 2 && !force) {
        const vekra::InformationTile whole{0, d.p, 0, d.p, 0};
        double* scratch = vekra::scratch_doubles(vekra::information_tile_scratch(whole));
        int64_t step = kInformationChunkWork / tri(P);
        if (step < 1) step = 1;
        vekra::for_chunks(d.n, interruptible ? step : d.n, 1, interruptible,
                          [&](int64_t first, int64_t last, int, int) noexcept {
                              vekra::information_tile(d.X, d.n, d.w, d.r, robust, method, whole,
                                                      first, last, scratch, H, P);
                              return vekra::kNoBadCode;
                          });
        vekra::copy_upper_to_lower(H, d.p);
        return;
    }
    InformationTeam q;
    q.X = d.X;
    q.w = d.w;
    q.r = d.r;
    q.n = d.n;
    q.p = d.p;
    q.robust = robust;
    q.method = method;
    q.block_rows = team_block_rows(d.p);
    const int64_t blocks = (d.n + q.block_rows - 1) / q.block_rows;
    const char* es = std::getenv("VEKRA_TS");
    const int ks = es ? std::atoi(es) : kTeamSlots;
    q.slots = static_cast<int>(blocks < ks ? blocks : ks);
    const int64_t line = InformationTeam::kLine;
    q.slot_stride = int64_t(q.block_rows) * (P + vekra::kRobustRowValues);
    q.slot_stride += (line - q.slot_stride % line) % line;
    const char* eb = std::getenv("VEKRA_BANDS");
    const int bands = eb ? std::atoi(eb) : information_bands(d.p, threads);
    q.tiles = bands * (bands + 1) / 2;
    q.bands = bands;
    int* bound = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(bands + 1), sizeof(int)));
    for (int a = 0; a <= bands; ++a) bound[a] = d.p * a / bands;
    q.bound = bound;
    auto* tiles = reinterpret_cast<vekra::InformationTile*>(
        R_alloc(static_cast<size_t>(q.tiles), sizeof(vekra::InformationTile)));
    auto* cells = reinterpret_cast<double**>(R_alloc(static_cast<size_t>(q.tiles), sizeof(double*)));
    int64_t cell_doubles = 0;
    for (int gap = bands - 1, t = 0; gap >= 0; --gap) {  // off the diagonal first
        for (int a = 0; a + gap < bands; ++a, ++t) {
            const int b = a + gap;
            const int l0 = d.p * a / bands, l1 = d.p * (a + 1) / bands;
            const int i0 = d.p * b / bands, i1 = d.p * (b + 1) / bands;
            tiles[t] = vekra::InformationTile{l0, l1, i0, i1, i0 - l0};
            const int64_t c = int64_t(l1 - l0) * (i1 - i0);
            cell_doubles += c + (line - c % line) % line;
        }
    }
    q.tile = tiles;
    q.cells = cells;
    // one allocation, aligned to a cache line: ring, cells, counters
    InformationTeam sizes = q;
    const int64_t counters = sizes.counters() * line;
    double* base = vekra::scratch_doubles(q.slots * q.slot_stride + cell_doubles + counters + line);
    base += (line - (reinterpret_cast<uintptr_t>(base) / sizeof(double)) % line) % line;
    q.ring = base;
    double* c = base + q.slots * q.slot_stride;
    for (int t = 0; t < q.tiles; ++t) {
        cells[t] = c;
        const int64_t k = int64_t(tiles[t].l1 - tiles[t].l0) * (tiles[t].i1 - tiles[t].i0);
        std::memset(c, 0, sizeof(double) * static_cast<size_t>(k));
        c += k + (line - k % line) % line;
    }
    q.line = reinterpret_cast<int64_t*>(c);
    std::memset(q.line, 0, sizeof(int64_t) * static_cast<size_t>(counters));
    // chunks of whole blocks, tens of milliseconds of the team's work
    int64_t step = kInformationChunkWork * threads / tri(P);
    step -= step % q.block_rows;
    if (step < q.block_rows) step = q.block_rows;
    if (!interruptible) step = d.n;
    memset(prof_t, 0, sizeof prof_t);
    vekra::for_chunks(d.n, step, threads, interruptible,
                      [&](int64_t first, int64_t last, int rank, int size) noexcept {
                          const int64_t b0 = first / q.block_rows;
                          const int64_t b1 = (last + q.block_rows - 1) / q.block_rows;
                          const int64_t goal = q.tiles * (first / step + 1);
                          information_team_blocks(q, b0, b1, goal, rank, size);
                          return vekra::kNoBadCode;
                      });
    if (std::getenv("VEKRA_PROF")) { for (int k = 0; k < threads; ++k) REprintf("%2d: transp %6.1f cells %6.1f idle %6.1f ms\n", k, prof_t[k][0]/3.0e6, prof_t[k][1]/3.0e6, prof_t[k][2]/3.0e6); }
    for (int t = 0; t < q.tiles; ++t) {
        const vekra::InformationTile& tile = tiles[t];
        const int rows = tile.l1 - tile.l0;
        for (int i = tile.i0; i < tile.i1; ++i)
            std::memcpy(H + i * P + tile.l0, cells[t] + int64_t(i - tile.i0) * rows,
                        sizeof(double) * static_cast<size_t>(rows));
    }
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
    const char* ef = std::getenv("VEKRA_FREE");
    if (ef) return requested;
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
