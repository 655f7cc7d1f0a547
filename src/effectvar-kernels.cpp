// Sampling variances of sum-to-zero group effects, A = PQ + D with
// D_ee = w_e - w_e^2/W and D_ef = -w_e w_f / W, and the paired covariances
// of the two-sample case: the kernels.
#include "kernels.h"

// Kernels: no R types, no allocation. P is m x q (P[a,l] at a + l*m), Q is
// read as q x m (Q[l,a] at l + a*q); row and column a of PQ belong to slot
// a + 1. Every sum starts at +0.0 and takes its terms in the order written.
//
// Each kernel calls check(terms) after every row of its loops, with the
// number of terms the row added, outside every sum's run: for the entry
// points it does nothing; for the R interface's routines (interruptible) it
// checks for a user interrupt once about kCheckTerms terms have been added
// since the last check (some tens of milliseconds). Neither touches the
// arithmetic, so both give the same bits.

namespace {

using std::int64_t;
using vekra::check_interrupt;

constexpr int64_t kCheckTerms = int64_t(1) << 25;

// check_interrupt() jumps out of the kernel to R's handler: every frame it
// crosses holds plain values and pointers only.
struct Checks {
    bool interruptible;
    int64_t terms = 0;
    void operator()(int64_t added) {
        if (!interruptible) return;
        terms += added;
        if (terms >= kCheckTerms) {
            terms = 0;
            check_interrupt();
        }
    }
};

inline double P_at(const double* P, int64_t m, int a, int l) noexcept { return P[a + l * m]; }
inline double Q_at(const double* Q, int64_t q, int l, int a) noexcept { return Q[l + a * q]; }

// d[a] += P[a,l] * Q[l,a], l ascending: the diagonal of PQ. The effect
// variances pass d = r + 1, since row a of PQ belongs to slot a + 1.
void add_pq_diagonal(const double* P, const double* Q, int m, int q, double* d, Checks& check) {
    for (int a = 0; a < m; ++a) {
        for (int l = 0; l < q; ++l) d[a] += P_at(P, m, a, l) * Q_at(Q, q, l, a);
        check(q);
    }
}

}  // namespace

namespace vekra {

// betavar with the weights g[e] = guarded_recip(v_e, 0).
void betavar_kernel(const double* P, const double* Q, const double* v, const double* g, int m,
                    int q, int K, double* r, bool interruptible) {
    Checks check{interruptible};
    double W = 0.0;
    for (int e = 0; e < K; ++e) {
        r[e] = 0.0;
        W += g[e];
    }
    add_pq_diagonal(P, Q, m, q, r + 1, check);
    double U = 0.0;
    for (int e = 1; e < K; ++e) {
        const double we = g[e];
        for (int j = 0; j < K; ++j) r[e] += (we * g[j]) / W;
        const double d = v[e] != 0.0 ? 1.0 / ((v[e] * v[e]) * W) : 0.0;
        r[e] -= d;
        U += r[e];
        check(K);
    }
    double T = 0.0;
    for (int i = 1; i < m; ++i) {
        const double we = g[i + 1];
        for (int j = 0; j < i; ++j) {
            T += (we * (-g[j + 1])) / W;
            for (int l = 0; l < q; ++l) T += P_at(P, m, j, l) * Q_at(Q, q, l, i);
        }
        check(static_cast<int64_t>(i) * (q + 1));
    }
    r[0] = (T + T) + U;
}

// r[a] = (PQ)[a,a] + 1/v_a, the reciprocal unguarded.
void rbetavar_kernel(const double* P, const double* Q, const double* v, int m, int q,
                     double* r) noexcept {
    for (int a = 0; a < m; ++a) r[a] = 0.0;
    Checks none{false};
    add_pq_diagonal(P, Q, m, q, r, none);
    for (int a = 0; a < m; ++a) r[a] += 1.0 / v[a];
}

// Two halves of h = K/2 slots, slot k paired with slot h + k; m = K - 1.
// Plain reciprocals, weight terms as 1/((v_e v_f) W).
void tsbetavar_kernel(const double* P, const double* Q, const double* v, int q, int K,
                      double* r, double* c, bool interruptible) {
    Checks check{interruptible};
    const int m = K - 1;
    const int h = K / 2;
    double W = 0.0;
    for (int e = 0; e < K; ++e) {
        r[e] = 0.0;
        if (e < h) c[e] = 0.0;
        W += 1.0 / v[e];
    }
    add_pq_diagonal(P, Q, m, q, r + 1, check);
    double U = 0.0;
    for (int e = 1; e < K; ++e) {
        for (int j = 0; j < K; ++j) r[e] += 1.0 / ((v[e] * v[j]) * W);
        r[e] -= 1.0 / ((v[e] * v[e]) * W);
        U += r[e];
        check(K);
    }
    double T = 0.0;
    for (int i = 1; i < m; ++i) {
        for (int j = 0; j < i; ++j) {
            T += -1.0 / ((v[j + 1] * v[i + 1]) * W);
            for (int l = 0; l < q; ++l) T += P_at(P, m, j, l) * Q_at(Q, q, l, i);
        }
        check(static_cast<int64_t>(i) * (q + 1));
    }
    r[0] = (T + T) + U;
    for (int k = 1; k < h; ++k) {
        c[k] += -1.0 / ((v[k] * v[h + k]) * W);
        for (int l = 0; l < q; ++l) c[k] += P_at(P, m, k - 1, l) * Q_at(Q, q, l, h + k - 1);
        check(q);
    }
    // Slot 0 with slot h: minus the column of A at slot h, slot h included.
    double y = 0.0, z = 0.0;
    for (int e = 1; e < K; ++e) {
        if (e == h) continue;
        y += 1.0 / ((v[e] * v[h]) * W);
        for (int l = 0; l < q; ++l) z += P_at(P, m, e - 1, l) * Q_at(Q, q, l, h - 1);
        check(q);
    }
    c[0] = c[0] + ((y - z) - r[h]);
}

}  // namespace vekra
