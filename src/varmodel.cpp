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

// The information of a team. Each thread takes the next block of rows,
// transposes it into its own buffer and adds it to every stage of the
// triangle: the upper triangle's cells, column by column, cut into runs of
// equal length (a stage; at most three tiles). Stage g takes the blocks in
// ascending order: a thread sums a stage for its block once the block before
// has been added to it, taking its stages in whatever order they come free,
// and then hands the stage on. So every cell takes the rows in ascending
// order and the bits are those of one thread; the rows stay in the cache of
// the thread that transposed them, and only the stages' cells move between
// the threads.
struct InformationTeam {
    const double* X;
    const double* w;
    const double* r;
    int64_t n;
    int p;
    bool robust;
    int method;
    int block_rows;        // rows per block (the last one may be shorter)
    int64_t buffer_stride;  // doubles per thread: block_rows rows of p, then the row values
    double* buffers;
    int stages;
    const int* first_tile;  // stage g: tiles [first_tile[g], first_tile[g + 1])
    const vekra::InformationTile* tile;
    double* const* cells;  // tile t's cells, (i - i0) * (l1 - l0) + (l - l0)
    int* pending;          // per thread, the stages that its block has still to add
    int64_t* counter;      // the counters below, a cache line apart

    static constexpr int64_t kLine = 8;  // int64_t or double per cache line
    int64_t* at(int64_t c) const noexcept { return counter + c * kLine; }
    // the next block to take, and per stage the next block it adds; both
    // only grow, from 0 at the start
    int64_t* next_block() const noexcept { return at(0); }
    int64_t* next(int g) const noexcept { return at(1 + g); }
    int64_t counters() const noexcept { return 1 + int64_t(stages); }

    int rows_of(int64_t b) const noexcept {
        const int64_t k0 = b * block_rows;
        return static_cast<int>(n - k0 < block_rows ? n - k0 : block_rows);
    }
};

inline int64_t load(const int64_t* x) noexcept { return __atomic_load_n(x, __ATOMIC_ACQUIRE); }
inline void store(int64_t* x, int64_t v) noexcept { __atomic_store_n(x, v, __ATOMIC_RELEASE); }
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

// Block b, transposed into buf, added to every stage in turn.
void add_block_to_stages(const InformationTeam& q, int64_t b, double* buf, int* pending) noexcept {
    const int64_t k0 = b * q.block_rows;
    const int nb = q.rows_of(b);
    double* v = buf + int64_t(q.block_rows) * q.p;
    vekra::information_row_values(q.w, q.r, q.robust, q.method, k0, nb, v);
    vekra::transpose_rows(q.X, q.n, 0, q.p, k0, nb, q.p, buf);
    int left = q.stages;
    for (int g = 0; g < left; ++g) pending[g] = g;
    int idle = 0;
    while (left > 0) {
        int kept = 0;
        for (int j = 0; j < left; ++j) {
            const int g = pending[j];
            if (load(q.next(g)) != b) {
                pending[kept++] = g;
                continue;
            }
            for (int t = q.first_tile[g]; t < q.first_tile[g + 1]; ++t) {
                const vekra::InformationTile& tile = q.tile[t];
                vekra::information_cells(buf + tile.l0, q.p, buf + tile.i0, q.p, v, nb, q.robust,
                                         tile, q.cells[t], tile.l1 - tile.l0);
            }
            store(q.next(g), b + 1);
        }
        if (kept == left) {  // every stage still waits for the block before
            if (++idle < 64) spin_pause();
            else std::this_thread::yield();  // leave the core to a thread that has work
        } else {
            idle = 0;
        }
        left = kept;
    }
}

// Blocks [first block, b1), each taken by the next thread free.
void information_team_blocks(const InformationTeam& q, int64_t b1, int rank) noexcept {
    double* buf = q.buffers + rank * q.buffer_stride;
    int* pending = q.pending + int64_t(rank) * q.stages;
    for (;;) {
        const int64_t b = load(q.next_block());
        if (b >= b1) return;
        if (take(q.next_block(), b)) add_block_to_stages(q, b, buf, pending);
    }
}

// Doubles of a thread's block: a few hundred KiB, in its core's cache beside
// the cells it adds them to, and a multiple of 8 rows.
constexpr int64_t kTeamBlockDoubles = int64_t(1) << 15;

int team_block_rows(int p) noexcept {
    int64_t b = kTeamBlockDoubles / (p + vekra::kRobustRowValues);
    b -= b % 8;
    return static_cast<int>(b < 8 ? 8 : b);
}

// Stages per thread: enough for the team's threads to add different stages
// of successive blocks at once, and to even out stages of unequal work.
constexpr int kStagesPerThread = 1;

// The cells of the upper triangle, column by column (cell (l, i) is number
// i(i+1)/2 + l), cut into `stages` runs of equal length, each run made of
// at most three tiles: a part of a column, whole columns, a part of one.
// Writes stage g's tiles from first_tile[g] on, unless tile is null, and
// returns the number of tiles.
int information_stages(int p, int stages, vekra::InformationTile* tile, int* first_tile) noexcept {
    const int64_t cells = tri(p);
    int count = 0;
    auto put = [&](int l0, int l1, int i0, int i1) {
        if (tile) tile[count] = vekra::InformationTile{l0, l1, i0, i1, 0};
        ++count;
    };
    int i = 0;
    for (int g = 0; g < stages; ++g) {
        if (first_tile) first_tile[g] = count;
        int64_t c = cells * g / stages;
        const int64_t end = cells * (g + 1) / stages;
        while (c < end) {
            while (tri(i + 1) <= c) ++i;
            const int l = static_cast<int>(c - tri(i));
            if (l > 0 || tri(i + 1) > end) {  // part of column i
                const int64_t stop = tri(i + 1) < end ? tri(i + 1) : end;
                put(l, static_cast<int>(stop - tri(i)), i, i + 1);
                c = stop;
            } else {  // whole columns i..j
                int j = i;
                while (j + 1 < p && tri(j + 2) <= end) ++j;
                put(0, j + 1, i, j + 1);
                c = tri(j + 1);
            }
        }
    }
    if (first_tile) first_tile[stages] = count;
    return count;
}

// The information (robust or plain) of the design into the p x p matrix H.
// One thread sums the whole triangle as one tile, block by block (the entry
// points); a team adds its blocks stage by stage (InformationTeam above).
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
    q.block_rows = team_block_rows(d.p);
    q.buffer_stride = padded(int64_t(q.block_rows) * (P + vekra::kRobustRowValues));
    const int64_t per = int64_t(threads) * kStagesPerThread;
    const int64_t most = tri(P) < per ? tri(P) : per;
    q.stages = static_cast<int>(most);
    auto* first_tile = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(q.stages + 1), sizeof(int)));
    const int ntiles = information_stages(d.p, q.stages, nullptr, nullptr);
    auto* tiles = reinterpret_cast<vekra::InformationTile*>(
        R_alloc(static_cast<size_t>(ntiles), sizeof(vekra::InformationTile)));
    information_stages(d.p, q.stages, tiles, first_tile);
    auto* cells = reinterpret_cast<double**>(R_alloc(static_cast<size_t>(ntiles), sizeof(double*)));
    int64_t cell_doubles = 0;
    for (int t = 0; t < ntiles; ++t)
        cell_doubles += padded(int64_t(tiles[t].l1 - tiles[t].l0) * (tiles[t].i1 - tiles[t].i0));
    q.first_tile = first_tile;
    q.tile = tiles;
    q.cells = cells;
    q.pending = reinterpret_cast<int*>(
        R_alloc(static_cast<size_t>(threads) * static_cast<size_t>(q.stages), sizeof(int)));
    // the buffers, the cells and the counters in one piece, from a cache line on
    const int64_t counters = q.counters() * line;
    double* base = vekra::scratch_doubles(threads * q.buffer_stride + cell_doubles + counters + line);
    base += (line - (reinterpret_cast<uintptr_t>(base) / sizeof(double)) % line) % line;
    q.buffers = base;
    double* c = base + threads * q.buffer_stride;
    for (int t = 0; t < ntiles; ++t) {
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
                      [&](int64_t, int64_t last, int rank, int) noexcept {
                          information_team_blocks(q, (last + q.block_rows - 1) / q.block_rows, rank);
                          return vekra::kNoBadCode;
                      });
    for (int t = 0; t < ntiles; ++t) {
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
