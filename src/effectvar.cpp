// Sampling variances of sum-to-zero group effects, A = PQ + D with
// D_ee = w_e - w_e^2/W and D_ef = -w_e w_f / W, and the paired covariances
// of the two-sample case.
#include "vekra.h"

// ---------------------------------------------------------------------------
// .Call entry points. Arguments: left factor P (m x q matrix), right factor Q
// (at least m*q elements, read as q x m), variances v, and K where needed.
// betavar and TSbetavar run their kernels (effectvar-kernels.cpp) without
// interrupts, their twins for the R interface, betavar_call and
// TSbetavar_call, interruptible: the same arguments, checks (in the twin's
// name) and bits.

namespace {

// Variances of the K sum-to-zero effects; protects 1.
SEXP betavar_with(SEXP P, SEXP Q, SEXP variances, SEXP ngroups, const char* fn,
                  bool interruptible) {
    int m = 0, q = 0;
    vekra::real_matrix_dims(P, fn, "P", &m, &q);
    const double* pP = REAL_RO(P);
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
    vekra::betavar_kernel(pP, pQ, pv, g, m, q, K, REAL(result), interruptible);
    Rf_unprotect(1);
    return result;
}

// list(variances of length K, pair covariances of length K/2); protects 3.
SEXP tsbetavar_with(SEXP P, SEXP Q, SEXP variances, SEXP ngroups, const char* fn,
                    bool interruptible) {
    int m = 0, q = 0;
    vekra::real_matrix_dims(P, fn, "P", &m, &q);
    const double* pP = REAL_RO(P);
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
    vekra::tsbetavar_kernel(pP, pQ, pv, q, K, REAL(r), REAL(c), interruptible);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, r);
    SET_VECTOR_ELT(result, 1, c);
    Rf_unprotect(3);
    return result;
}

}  // namespace

VEKRA_ENTRY SEXP betavar(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return betavar_with(P, Q, variances, ngroups, "betavar", false);
}

// Per-row (PQ)[a,a] + 1/v_a; protects 1.
VEKRA_ENTRY SEXP Rbetavar(SEXP P, SEXP Q, SEXP values) {
    const char* fn = "Rbetavar";
    int m = 0, q = 0;
    vekra::real_matrix_dims(P, fn, "P", &m, &q);
    const double* pP = REAL_RO(P);
    const double* pQ = vekra::real_arg(Q, static_cast<std::int64_t>(m) * q, fn, "Q",
                                       "ncol(P) x nrow(P)");
    const double* pv = vekra::real_arg(values, m, fn, "values", "one per row of 'P'");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, m));
    vekra::rbetavar_kernel(pP, pQ, pv, m, q, REAL(result));
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP TSbetavar(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return tsbetavar_with(P, Q, variances, ngroups, "TSbetavar", false);
}

// The R interface's twins: interruptible between rows.
VEKRA_ENTRY SEXP betavar_call(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return betavar_with(P, Q, variances, ngroups, "betavar_call", true);
}

VEKRA_ENTRY SEXP TSbetavar_call(SEXP P, SEXP Q, SEXP variances, SEXP ngroups) {
    return tsbetavar_with(P, Q, variances, ngroups, "TSbetavar_call", true);
}
