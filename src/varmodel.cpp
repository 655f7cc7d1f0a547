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
#include <thread>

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
// Cells of the information per thread at least: a larger team waits for its
// transposed blocks longer than it sums them.
constexpr int64_t kCellsPerThread = 2;
// Cell updates per thread of the information below which fewer threads are
// used: a few milliseconds of one thread's work, more than a team takes to
// start when the machine is busy.
constexpr int64_t kInformationGrain = int64_t(1) << 22;
constexpr int kTilesPerThread = 2;
inline int64_t tri(int64_t i) noexcept { return i * (i + 1) / 2; }

// Bands of columns for a team of `threads`: the fewest whose tiles number
// at least kTilesPerThread per thread, so that the threads can even out,
// and at most p. Each tile reads its bands of every block, so more bands
// move more of the transposed blocks between the cores.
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

// The information of a team. The rows go in blocks, and each block is
// transposed once, band by band of columns, into a ring of buffers that the
// team shares; the upper triangle is cut into tiles (pairs of bands) whose
// cells sum every block in turn. No thread waits for the team as a whole:
// each takes whatever is free, a band of a block to transpose once every
// tile has read the block that its buffer held, or a tile whose next block
// is ready, which it sums over every ready block in turn. A tile is summed
// by one thread at a time, block after block, so every cell takes the rows
// in ascending order and the bits are those of one thread; a thread slowed
// by another process simply takes less of the work.
struct InformationTeam {
    const double* X;
    const double* w;
    const double* r;
    int64_t n;
    int p;
    bool robust;
    int method;
    int block_rows;       // rows per block (the last one may be shorter)
    int slots;            // buffers in the ring; block b goes to buffer b % slots
    int64_t slot_stride;  // doubles per buffer: band a's rows (block_rows x its
                          // width, row-major) at block_rows * bound[a], then
                          // the row values at block_rows * p
    double* ring;
    int bands;
    const int* bound;     // band a: columns [bound[a], bound[a + 1])
    int tiles;
    const vekra::InformationTile* tile;
    double* const* cells;  // tile g's cells, (i - i0) * (l1 - l0) + (l - l0)
    int64_t* counter;      // the counters below, a cache line apart

    static constexpr int64_t kLine = 8;  // int64_t or double per cache line
    int64_t* at(int64_t c) const noexcept { return counter + c * kLine; }
    // The next band of a block to transpose (block * bands + band); the
    // tiles done with their chunk; per buffer, the bands transposed into it
    // and the tile-blocks read from it; per tile, taken (1) or free (0) and
    // its next block. All but `taken` only grow, from 0 at the start.
    int64_t* next_band() const noexcept { return at(0); }
    int64_t* done() const noexcept { return at(1); }
    int64_t* written(int s) const noexcept { return at(2 + s); }
    int64_t* read(int s) const noexcept { return at(2 + slots + s); }
    int64_t* taken(int g) const noexcept { return at(2 + 2 * slots + 2 * g); }
    int64_t* next(int g) const noexcept { return at(3 + 2 * slots + 2 * g); }
    int64_t counters() const noexcept { return 2 + 2 * int64_t(slots) + 2 * int64_t(tiles); }

    int rows_of(int64_t b) const noexcept {
        const int64_t k0 = b * block_rows;
        return static_cast<int>(n - k0 < block_rows ? n - k0 : block_rows);
    }
    // block b is in its buffer when every band of it and of the blocks
    // before it in that buffer has been written
    bool ready(int64_t b) const noexcept;
};

inline int64_t load(const int64_t* x) noexcept { return __atomic_load_n(x, __ATOMIC_ACQUIRE); }
inline void store(int64_t* x, int64_t v) noexcept { __atomic_store_n(x, v, __ATOMIC_RELEASE); }
inline void bump(int64_t* x) noexcept { __atomic_fetch_add(x, 1, __ATOMIC_ACQ_REL); }
// x goes from `from` to from + 1, unless another thread moved it first
inline bool take(int64_t* x, int64_t from) noexcept {
    return __atomic_compare_exchange_n(x, &from, from + 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED);
}
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool InformationTeam::ready(int64_t b) const noexcept {
    return load(written(static_cast<int>(b % slots))) >= bands * (b / slots + 1);
}

// Transposes a band of a block when one is free to go; false when none is.
bool transpose_next_band(const InformationTeam& q, int64_t b1) noexcept {
    const int64_t m = load(q.next_band());
    const int64_t b = m / q.bands;
    if (b >= b1) return false;
    const int s = static_cast<int>(b % q.slots);
    if (load(q.read(s)) < q.tiles * (b / q.slots)) return false;  // still being read
    if (!take(q.next_band(), m)) return true;                       // taken meanwhile: look again
    double* to = q.ring + s * q.slot_stride;
    const int64_t k0 = b * q.block_rows;
    const int nb = q.rows_of(b);
    const int a = static_cast<int>(m % q.bands);
    if (a == 0)
        vekra::information_row_values(q.w, q.r, q.robust, q.method, k0, nb,
                                      to + int64_t(q.block_rows) * q.p);
    const int c0 = q.bound[a], c1 = q.bound[a + 1];
    vekra::transpose_rows(q.X, q.n, c0, c1, k0, nb, c1 - c0, to + int64_t(q.block_rows) * c0);
    bump(q.written(s));
    return true;
}

// Takes a free tile whose next block is ready, from tile `first` on, and
// sums it over its ready blocks below b1; false when there is none.
bool sum_next_tile(const InformationTeam& q, int64_t b1, int first) noexcept {
    for (int j = 0; j < q.tiles; ++j) {
        const int g = (first + j) % q.tiles;
        int64_t b = load(q.next(g));
        if (b >= b1 || !q.ready(b) || load(q.taken(g)) != 0 || !take(q.taken(g), 0)) continue;
        b = load(q.next(g));  // now ours
        const vekra::InformationTile& t = q.tile[g];
        for (; b < b1 && q.ready(b); ++b) {
            const int s = static_cast<int>(b % q.slots);
            const double* from = q.ring + s * q.slot_stride;
            vekra::information_cells(from + int64_t(q.block_rows) * t.l0, t.l1 - t.l0,
                                     from + int64_t(q.block_rows) * t.i0, t.i1 - t.i0,
                                     from + int64_t(q.block_rows) * q.p, q.rows_of(b), q.robust,
                                     t, q.cells[g], t.l1 - t.l0);
            bump(q.read(s));
        }
        store(q.next(g), b);
        if (b == b1) bump(q.done());
        store(q.taken(g), 0);
        return true;
    }
    return false;
}

// Blocks [first block, b1) by every thread of the team, until the tiles done
// reach `goal` (all of them, for this and the chunks before).
void information_team_blocks(const InformationTeam& q, int64_t b1, int64_t goal, int rank,
                             int size) noexcept {
    const int first = static_cast<int>(int64_t(q.tiles) * rank / size);
    int idle = 0;
    for (;;) {
        if (transpose_next_band(q, b1) || sum_next_tile(q, b1, first)) {
            idle = 0;
            continue;
        }
        if (load(q.done()) >= goal) return;
        if (++idle < 64) spin_pause();
        else std::this_thread::yield();  // leave the core to a thread that has work
    }
}

// Transposed rows per block: a 64th of X, from kTeamLeastBlockBytes to
// kTeamBlockBytes, and a multiple of 8 rows, so that every band starts on a
// cache line. The ring holds kTeamSlots blocks, so that a thread can run
// that many blocks ahead of the slowest tile, and at most a quarter of
// them, so that its fresh pages cost little beside reading X.
constexpr int64_t kTeamBlockBytes = int64_t(1) << 19;
constexpr int64_t kTeamLeastBlockBytes = int64_t(1) << 16;
constexpr int kTeamSlots = 8;

int team_block_rows(int64_t n, int p) noexcept {
    const int64_t row = int64_t(sizeof(double)) * p;
    int64_t bytes = n * row / 64;
    if (bytes > kTeamBlockBytes) bytes = kTeamBlockBytes;
    if (bytes < kTeamLeastBlockBytes) bytes = kTeamLeastBlockBytes;
    int64_t b = bytes / row;
    b -= b % 8;
    return static_cast<int>(b < 8 ? 8 : b);
}

// The information (robust or plain) of the design into the p x p matrix H.
// One thread sums the whole triangle as one tile, block by block (the entry
// points); a team shares its transposed blocks (InformationTeam above).
void information(const VarianceDesign& d, bool robust, int method, int threads,
                 bool interruptible, double* H) {
    const int64_t P = d.p;
    std::memset(H, 0, sizeof(double) * static_cast<size_t>(P * P));
    if (d.p == 0 || d.n == 0) return;
    if (threads < 2) {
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
    const int64_t line = InformationTeam::kLine;
    auto padded = [line](int64_t k) { return k + (line - k % line) % line; };
    InformationTeam q;
    q.X = d.X;
    q.w = d.w;
    q.r = d.r;
    q.n = d.n;
    q.p = d.p;
    q.robust = robust;
    q.method = method;
    q.block_rows = team_block_rows(d.n, d.p);
    const int64_t blocks = (d.n + q.block_rows - 1) / q.block_rows;
    const int64_t slots = blocks / 4;
    q.slots = static_cast<int>(slots < 2 ? 2 : (slots > kTeamSlots ? kTeamSlots : slots));
    q.slot_stride = padded(int64_t(q.block_rows) * (P + vekra::kRobustRowValues));
    q.bands = information_bands(d.p, threads);
    q.tiles = q.bands * (q.bands + 1) / 2;
    auto* bound = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(q.bands + 1), sizeof(int)));
    for (int a = 0; a <= q.bands; ++a) bound[a] = d.p * a / q.bands;
    auto* tiles = reinterpret_cast<vekra::InformationTile*>(
        R_alloc(static_cast<size_t>(q.tiles), sizeof(vekra::InformationTile)));
    auto* cells = reinterpret_cast<double**>(R_alloc(static_cast<size_t>(q.tiles), sizeof(double*)));
    int64_t cell_doubles = 0;
    for (int gap = q.bands - 1, t = 0; gap >= 0; --gap) {  // off the diagonal first
        for (int a = 0; a + gap < q.bands; ++a, ++t) {
            const int l0 = bound[a], l1 = bound[a + 1];
            const int i0 = bound[a + gap], i1 = bound[a + gap + 1];
            tiles[t] = vekra::InformationTile{l0, l1, i0, i1, gap > 0 ? l1 - l0 : 0};
            cell_doubles += padded(int64_t(l1 - l0) * (i1 - i0));
        }
    }
    q.bound = bound;
    q.tile = tiles;
    q.cells = cells;
    // the ring, the cells and the counters in one piece, from a cache line on
    const int64_t counters = q.counters() * line;
    double* base = vekra::scratch_doubles(q.slots * q.slot_stride + cell_doubles + counters + line);
    base += (line - (reinterpret_cast<uintptr_t>(base) / sizeof(double)) % line) % line;
    q.ring = base;
    double* c = base + q.slots * q.slot_stride;
    for (int t = 0; t < q.tiles; ++t) {
        cells[t] = c;
        const int64_t k = int64_t(tiles[t].l1 - tiles[t].l0) * (tiles[t].i1 - tiles[t].i0);
        std::memset(c, 0, sizeof(double) * static_cast<size_t>(k));
        c += padded(k);
    }
    q.counter = reinterpret_cast<int64_t*>(c);
    std::memset(q.counter, 0, sizeof(int64_t) * static_cast<size_t>(counters));
    // chunks of whole blocks, a hundred milliseconds or so of the team's work
    int64_t step = kInformationChunkWork * threads / tri(P);
    step -= step % q.block_rows;
    if (step < q.block_rows) step = q.block_rows;
    if (!interruptible) step = d.n;
    vekra::for_chunks(d.n, step, threads, interruptible,
                      [&](int64_t first, int64_t last, int rank, int size) noexcept {
                          const int64_t b1 = (last + q.block_rows - 1) / q.block_rows;
                          information_team_blocks(q, b1, q.tiles * (first / step + 1), rank, size);
                          return vekra::kNoBadCode;
                      });
    for (int t = 0; t < q.tiles; ++t) {
        const vekra::InformationTile& tile = tiles[t];
        const int rows = tile.l1 - tile.l0;
        for (int i = tile.i0; i < tile.i1; ++i)
            std::memcpy(H + i * P + tile.l0, cells[t] + int64_t(i - tile.i0) * rows,
                        sizeof(double) * static_cast<size_t>(rows));
    }
    vekra::copy_upper_to_lower(H, d.p);
}

// A team of two gains nothing below kPairColumns columns (the transposes,
// which it cannot share, weigh as much as the cells that it can), and one
// thread sums the whole triangle.
constexpr int kPairColumns = 32;

int information_threads_for(int requested, const VarianceDesign& d) noexcept {
    const int64_t cells = tri(d.p);
    const int t = vekra::thread_count(requested, d.n * cells, kInformationGrain);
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
