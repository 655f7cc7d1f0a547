// Sampling variances of sum-to-zero group effects, A = PQ + D with
// D_ee = w_e - w_e^2/W and D_ef = -w_e w_f / W, and the paired covariances
// of the two-sample case.
#include "vekra.h"

// ---------------------------------------------------------------------------
// Kernels: no R types, no allocation. P is m x q (P[a,l] at a + l*m), Q is
// read as q x m (Q[l,a] at l + a*q); row and column a of PQ belong to slot
// a + 1. Every sum starts at +0.0 and takes its terms in the order written.
//
// Each kernel calls check(terms) after every row of its loops, with the
// number of terms the row added, outside every sum's run: the entry points
// pass NoChecks, which does nothing, the R interface's routines
// InterruptChecks, which checks for a user interrupt once about kCheckTerms
// terms have been added since the last check (some tens of milliseconds).
// Neither touches the arithmetic, so both give the same bits.

namespace {

using std::int64_t;

struct NoChecks {
    void operator()(int64_t) noexcept {}
};

constexpr int64_t kCheckTerms = int64_t(1) << 25;

// R_CheckUserInterrupt() jumps out of the kernel to R's handler: every frame
// it crosses holds plain values and pointers only.
struct InterruptChecks {
    int64_t terms = 0;
    void operator()(int64_t added) {
        terms += added;
        if (terms >= kCheckTerms) {
            terms = 0;
            R_CheckUserInterrupt();
        }
    }
};

inline double P_at(const double* P, int64_t m, int a, int l) noexcept { return P[a + l * m]; }
inline double Q_at(const double* Q, int64_t q, int l, int a) noexcept { return Q[l + a * q]; }

// d[a] += P[a,l] * Q[l,a], l ascending: the diagonal of PQ. The effect
// variances pass d = r + 1, since row a of PQ belongs to slot a + 1.
template <class Check>
void add_pq_diagonal(const double* P, const double* Q, int m, int q, double* d, Check& check) {
    for (int a = 0; a < m; ++a) {
        for (int l = 0; l < q; ++l) d[a] += P_at(P, m, a, l) * Q_at(Q, q, l, a);
        check(q);
    }
}

// betavar with the weights g[e] = guarded_recip(v_e, 0).
template <class Check>
void betavar_kernel(const double* P, const double* Q, const double* v, const double* g, int m,
                    int q, int K, double* r, Check& check) {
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
    NoChecks none;
    add_pq_diagonal(P, Q, m, q, r, none);
    for (int a = 0; a < m; ++a) r[a] += 1.0 / v[a];
}

// Two halves of h = K/2 slots, slot k paired with slot h + k; m = K - 1.
// Plain reciprocals, weight terms as 1/((v_e v_f) W).
template <class Check>
void tsbetavar_kernel(const double* P, const double* Q, const double* v, int q, int K,
                      double* r, double* c, Check& check) {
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

}  // namespace

// ---------------------------------------------------------------------------
// .Call entry points. Arguments: left factor P (m x q matrix), right factor Q
// (at least m*q elements, read as q x m), variances v, and K where needed.
// betavar and TSbetavar run their kernels with NoChecks, their twins for the
// R interface, betavar_call and TSbetavar_call, with InterruptChecks: the
// same arguments, checks (in the twin's name) and bits.

namespace {

// Variances of the K sum-to-zero effects; protects 1.
template <class Check>
SEXP betavar_with(SEXP P, SEXP Q, SEXP variances, SEXP ngroups, const char* fn) {
    int m = 0, q = 0;
    vekra::real_matrix_dims(P, fn, "P", &m, &q);
    const double* pP = REAL(P);
    const double* pQ = vekra::real_arg(Q, static_cast<std::int64_t>(m) * q, fn, "Q",
                                       "ncol(P) x nrow(P)");
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    vekra::need_groups(K, 1, fn, "ngroups");
    if (m > K - 1) {
        Rf_error("%s: 'P' has %d rows; at most one per group 2..K (%d) is expected", fn, m, K - 1);
    }
    const double* pv = vekra::real_arg(variances, K, fn, "variances", "one per group");
    const double* g = vekra::reciprocal_table(pv, K, 0.0);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, K));
    Check check;
    betavar_kernel(pP, pQ, pv, g, m, q, K, REAL(result), check);
    Rf_unprotect(1);
    return result;
}

// list(variances of length K, pair covariances of length K/2); protects 3.
template <class Check>
SEXP tsbetavar_with(SEXP P, SEXP Q, SEXP variances, SEXP ngroups, const char* fn) {
    int m = 0, q = 0;
    vekra::real_matrix_dims(P, fn, "P", &m, &q);
    const double* pP = REAL(P);
    const int K = vekra::count_scalar(ngroups, fn, "ngroups");
    vekra::need_groups(K, 2, fn, "ngroups");
    if (m != K - 1) {
        Rf_error("%s: 'P' has %d rows; one per group 2..K (%d) is expected", fn, m, K - 1);
    }
    const double* pQ = vekra::real_arg(Q, static_cast<std::int64_t>(m) * q, fn, "Q",
                                       "ncol(P) x nrow(P)");
    const double* pv = vekra::real_arg(variances, K, fn, "variances", "one per group");
    SEXP r = Rf_protect(Rf_allocVector(REALSXP, K));
    SEXP c = Rf_protect(Rf_allocVector(REALSXP, K / 2));
    Check check;
    tsbetavar_kernel(pP, pQ, pv, q, K, REAL(r), REAL(c), check);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, r);
    SET_VECTOR_ELT(result, 1, c);
    Rf_unprotect(3);
    return result;
}

}  // namespace

VEKRA_ENTRY SEXP betavar(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return betavar_with<NoChecks>(P, Q, variances, ngroups, "betavar");
}

// Per-row (PQ)[a,a] + 1/v_a; protects 1.
VEKRA_ENTRY SEXP Rbetavar(SEXP P, SEXP Q, SEXP values) {
    const char* fn = "Rbetavar";
    int m = 0, q = 0;
    vekra::real_matrix_dims(P, fn, "P", &m, &q);
    const double* pP = REAL(P);
    const double* pQ = vekra::real_arg(Q, static_cast<std::int64_t>(m) * q, fn, "Q",
                                       "ncol(P) x nrow(P)");
    const double* pv = vekra::real_arg(values, m, fn, "values", "one per row of 'P'");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, m));
    rbetavar_kernel(pP, pQ, pv, m, q, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP TSbetavar(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return tsbetavar_with<NoChecks>(P, Q, variances, ngroups, "TSbetavar");
}

// The R interface's twins: interruptible between rows.
VEKRA_ENTRY SEXP betavar_call(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return betavar_with<InterruptChecks>(P, Q, variances, ngroups, "betavar_call");
}

VEKRA_ENTRY SEXP TSbetavar_call(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return tsbetavar_with<InterruptChecks>(P, Q, variances, ngroups, "TSbetavar_call");
}
