// The .Call routine of fit_random_groups(): checks and allocates, then runs
// the kernels of random-kernels.cpp over the features on threads, each
// thread a range of whole features, in chunks with a check for a user
// interrupt between them. A feature's numbers are its own, so every thread
// count gives the same bits. Scratch comes from R_alloc.
#include "vekra.h"
#include "random-kernels.h"

#include <limits>

namespace {

using std::int64_t;

// Features per chunk between two checks for an interrupt (a few tenths of
// a second on one thread: every chunk is a parallel region, whose end
// waits for its slowest thread, so on a busy machine few regions are far
// faster than many short ones), and per thread at least (a feature costs a
// few microseconds); the threads of a chunk take its features
// kClaimFeatures at a time as they come free, so that a thread slowed by
// costlier features, or by another process on its core, does not hold up
// the others.
constexpr int64_t kChunkFeatures = 65536;
constexpr int64_t kGrainFeatures = 64;
constexpr int64_t kClaimFeatures = 32;

// body(j0, j1, rank) over features [first, last) in pieces of
// kClaimFeatures, each piece to the next free thread of the team (on the
// calling thread outside a parallel region).
template <class Body>
void claim_features(int64_t first, int64_t last, int rank, Body&& body) noexcept {
    const int64_t pieces = (last - first + kClaimFeatures - 1) / kClaimFeatures;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
    for (int64_t c = 0; c < pieces; ++c) {
        const int64_t j0 = first + c * kClaimFeatures;
        body(j0, j0 + kClaimFeatures < last ? j0 + kClaimFeatures : last, rank);
    }
}

// The rows of the `rows` x p values of the features (feature j's at
// values[j * rows + i]) as `rows` vectors of p, into list elements
// [0, rows) of `into`.
void put_rows(const double* values, int rows, int64_t p, SEXP into) {
    for (int i = 0; i < rows; ++i) {
        SET_VECTOR_ELT(into, i, Rf_allocVector(REALSXP, p));
        double* row = REAL(VECTOR_ELT(into, i));
        for (int64_t j = 0; j < p; ++j) row[j] = values[j * rows + i];
    }
}

}  // namespace

namespace {

// The group summaries of the features: K x p locations m, with sums of
// squares S, counts d and factors a, or (S NULL) known variances q.
vekra::RandomData random_data_args(SEXP m, SEXP S, SEXP d, SEXP a, SEXP q, const char* fn) {
    int K = 0, p = 0;
    vekra::real_matrix_dims(m, fn, "m", &K, &p);
    vekra::need_groups(K, 2, fn, "m");
    const int64_t cells = static_cast<int64_t>(K) * p;
    vekra::RandomData data;
    data.K = K;
    data.p = p;
    data.m = vekra::real_arg(m, cells, fn, "m", "K x p locations");
    const bool known = Rf_isNull(S);
    data.S = known ? nullptr : vekra::real_arg(S, cells, fn, "S", "one sum of squares per cell of 'm'");
    data.d = known ? nullptr : vekra::real_arg(d, K, fn, "d", "one count per group");
    data.a = known ? nullptr : vekra::real_arg(a, cells, fn, "a", "one factor per cell of 'm'");
    data.q = known ? vekra::real_arg(q, cells, fn, "q", "one variance per cell of 'm'") : nullptr;
    return data;
}

}  // namespace

// random_fits_call(m, S, d, a, q, method, tol, maxit, quantiles, threads):
// m is K x p; S and a K x p with d (K) for sums of squares, or S = NULL
// with q (K x p) the known variances. method 0 REML, 1 ML, 2 PM, 3 DL;
// quantiles the chi^2_(K-1) quantiles (upper, lower) of the Q-profile
// interval and its median. Returns list(values, sig2 = K x p), values a
// list of kRandomValues vectors of p in the order of RandomValue.
VEKRA_ENTRY SEXP random_fits_call(SEXP m, SEXP S, SEXP d, SEXP a, SEXP q, SEXP method, SEXP tol,
                                  SEXP maxit, SEXP quantiles, SEXP threads) {
    const char* fn = "random_fits_call";
    const vekra::RandomData data = random_data_args(m, S, d, a, q, fn);
    const int K = data.K, p = data.p;
    const int64_t cells = static_cast<int64_t>(K) * p;
    const bool known = Rf_isNull(S);
    vekra::RandomSettings set;
    set.method = vekra::int_scalar(method, fn, "method");
    if (set.method < vekra::kRandomREML || set.method > vekra::kRandomDL) {
        Rf_error("%s: 'method' is %d; 0 (REML), 1 (ML), 2 (PM) or 3 (DL) is expected", fn, set.method);
    }
    set.tol = vekra::real_scalar(tol, fn, "tol");
    set.maxit = vekra::count_scalar(maxit, fn, "maxit");
    const double* qu = vekra::real_arg(quantiles, 3, fn, "quantiles", "the upper and the lower quantile and the median");
    set.q_upper = qu[0];
    set.q_lower = qu[1];
    set.q_median = qu[2];
    const int requested = vekra::threads_arg(threads, fn);
    const int team = vekra::thread_count(requested, p, kGrainFeatures);
    const int64_t per = vekra::random_scratch(K);
    double* scratch = vekra::scratch_doubles(per * team);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SEXP values = Rf_allocVector(VECSXP, vekra::kRandomValues);
    SET_VECTOR_ELT(result, 0, values);
    SEXP sig2 = Rf_allocMatrix(REALSXP, K, p);
    SET_VECTOR_ELT(result, 1, sig2);
    double* out = vekra::scratch_doubles(static_cast<int64_t>(vekra::kRandomValues) * p);
    double* sg = REAL(sig2);
    vekra::for_chunks(p, kChunkFeatures, team, true,
                      [&](int64_t first, int64_t last, int rank, int) noexcept {
                          claim_features(first, last, rank, [&](int64_t j0, int64_t j1, int r) noexcept {
                              vekra::random_fit_features(data, set, j0, j1, scratch + per * r, out, sg);
                          });
                          return vekra::kNoBadCode;
                      });
    put_rows(out, vekra::kRandomValues, p, values);
    Rf_unprotect(1);
    return result;
}

namespace {

// The draws of the critical value: z (B x K) with their squares, and the
// critical value at equal variances, which every feature of equal
// variances takes.
struct CriticalDraws {
    const double* z;
    double* z2;
    double* reach;
    int B, rank;
    double equal;
    int64_t per;  // scratch of a thread
};

CriticalDraws critical_draws(SEXP z, SEXP rank, int K, const char* fn) {
    int Kz = 0, B = 0;
    vekra::real_matrix_dims(z, fn, "z", &B, &Kz);
    if (Kz != K || B < 1) Rf_error("%s: 'z' has %d rows and %d columns; at least one row and %d columns are expected", fn, B, Kz, K);
    CriticalDraws cd;
    cd.z = vekra::real_arg(z, static_cast<int64_t>(K) * B, fn, "z", "K x B draws");
    cd.B = B;
    cd.rank = vekra::int_scalar(rank, fn, "rank");
    if (cd.rank < 1 || cd.rank > B) Rf_error("%s: 'rank' is %d; 1 to %d is expected", fn, cd.rank, B);
    cd.per = static_cast<int64_t>(B) - cd.rank + 1 + K;
    cd.z2 = vekra::scratch_doubles(static_cast<int64_t>(K) * B);
    for (int64_t i = 0; i < static_cast<int64_t>(K) * B; ++i) cd.z2[i] = cd.z[i] * cd.z[i];
    cd.reach = vekra::scratch_doubles(B);
    vekra::draw_reach(cd.z, cd.z2, B, K, cd.reach);
    double* unit = vekra::scratch_doubles(K + cd.per);
    for (int k = 0; k < K; ++k) unit[k] = 1.0;
    cd.equal = std::numeric_limits<double>::quiet_NaN();
    cd.equal = vekra::mean_critical_value(unit, K, cd.z, cd.z2, cd.reach, B, cd.rank, cd.equal, unit + K);
    return cd;
}

}  // namespace

// random_scale_call(m, S, d, a, q, unit, threads): the data as for
// random_fits_call() with unit (p) the power-of-two scale of each column's
// summaries. Returns list(m, S or q (scaled), ref, scale, flat, means):
// scale_feature() of every column, flat[j] 1 for a column with a sum of
// squares not positive or not finite, 2 where a precision is NaN (the
// caller then scales in R).
VEKRA_ENTRY SEXP random_scale_call(SEXP m, SEXP S, SEXP d, SEXP a, SEXP q, SEXP unit, SEXP threads) {
    const char* fn = "random_scale_call";
    const vekra::RandomData data = random_data_args(m, S, d, a, q, fn);
    const int K = data.K, p = data.p;
    const double* un = vekra::real_arg(unit, p, fn, "unit", "one scale per column of 'm'");
    const int team = vekra::thread_count(vekra::threads_arg(threads, fn), p, kGrainFeatures);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 6));
    double* out[6] = {nullptr};
    SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, K, p));
    SET_VECTOR_ELT(result, 1, Rf_allocMatrix(REALSXP, K, p));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(REALSXP, p));
    SET_VECTOR_ELT(result, 3, Rf_allocVector(REALSXP, p));
    SET_VECTOR_ELT(result, 4, Rf_allocVector(INTSXP, p));
    SET_VECTOR_ELT(result, 5, Rf_allocMatrix(REALSXP, K, p));
    for (int i = 0; i < 6; ++i) {
        if (i != 4) out[i] = REAL(VECTOR_ELT(result, i));
    }
    int* flat = INTEGER(VECTOR_ELT(result, 4));
    const bool known = data.S == nullptr;
    vekra::for_chunks(p, kChunkFeatures, team, true, [&](int64_t first, int64_t last, int rank, int) noexcept {
        claim_features(first, last, rank, [&](int64_t j0, int64_t j1, int) noexcept {
            for (int64_t j = j0; j < j1; ++j) {
                const int64_t at = j * K;
                const bool ok = vekra::scale_feature(
                    data.m + at, known ? nullptr : data.S + at, data.d, known ? nullptr : data.a + at,
                    known ? data.q + at : nullptr, un[j], K, out[0] + at, known ? nullptr : out[1] + at,
                    known ? out[1] + at : nullptr, out[5] + at, out[2] + j, out[3] + j, flat + j);
                if (!ok) flat[j] = 2;
            }
        });
        return vekra::kNoBadCode;
    });
    Rf_unprotect(1);
    return result;
}

// mean_critical_call(v, z, rank, threads): v K x p variances, z B x K
// standard normal draws; the critical value of every column (p).
VEKRA_ENTRY SEXP mean_critical_call(SEXP v, SEXP z, SEXP rank, SEXP threads) {
    const char* fn = "mean_critical_call";
    int K = 0, p = 0;
    vekra::real_matrix_dims(v, fn, "v", &K, &p);
    vekra::need_groups(K, 2, fn, "v");
    const double* vv = vekra::real_arg(v, static_cast<int64_t>(K) * p, fn, "v", "K x p variances");
    const CriticalDraws cd = critical_draws(z, rank, K, fn);
    const int team = vekra::thread_count(vekra::threads_arg(threads, fn), p, 8);
    double* scratch = vekra::scratch_doubles(cd.per * team);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, p));
    double* crit = REAL(result);
    vekra::for_chunks(p, kChunkFeatures, team, true, [&](int64_t first, int64_t last, int rank_, int) noexcept {
        claim_features(first, last, rank_, [&](int64_t j0, int64_t j1, int t) noexcept {
            vekra::mean_critical_values(vv, K, cd.z, cd.z2, cd.reach, cd.B, cd.rank, cd.equal, j0, j1, scratch + cd.per * t, crit);
        });
        return vekra::kNoBadCode;
    });
    Rf_unprotect(1);
    return result;
}

// moderated_critical_call(S, d, a, q, bias, trigamma_mean, between, z,
// rank, threads): the critical value of every column at the moderated
// variances of moderated_variances() plus between[j] (sums of squares S,
// d, a K x p, K, K x p with bias (K) and trigamma_mean), or S = NULL and
// the known variances q plus between[j]; z and rank as for
// mean_critical_call(). No K x p variances are formed.
VEKRA_ENTRY SEXP moderated_critical_call(SEXP S, SEXP d, SEXP a, SEXP q, SEXP bias, SEXP trigamma_mean,
                                         SEXP between, SEXP z, SEXP rank, SEXP threads) {
    const char* fn = "moderated_critical_call";
    const bool known = Rf_isNull(S);
    int K = 0, p = 0;
    vekra::real_matrix_dims(known ? q : S, fn, known ? "q" : "S", &K, &p);
    vekra::need_groups(K, 2, fn, known ? "q" : "S");
    const int64_t cells = static_cast<int64_t>(K) * p;
    const double* SS = known ? nullptr : vekra::real_arg(S, cells, fn, "S", "K x p sums of squares");
    const double* dd = known ? nullptr : vekra::real_arg(d, K, fn, "d", "one count per group");
    const double* aa = known ? nullptr : vekra::real_arg(a, cells, fn, "a", "one factor per cell of 'S'");
    const double* qq = known ? vekra::real_arg(q, cells, fn, "q", "K x p variances") : nullptr;
    const double* bb = known ? nullptr : vekra::real_arg(bias, K, fn, "bias", "one bias per group");
    const double tri = known ? 0.0 : vekra::real_scalar(trigamma_mean, fn, "trigamma_mean");
    const double* tt = vekra::real_arg(between, p, fn, "between", "one tau^2 per column");
    const CriticalDraws cd = critical_draws(z, rank, K, fn);
    const int team = vekra::thread_count(vekra::threads_arg(threads, fn), p, 8);
    const int64_t per = cd.per + K;
    double* scratch = vekra::scratch_doubles(per * team);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, p));
    double* crit = REAL(result);
    vekra::for_chunks(p, kChunkFeatures, team, true, [&](int64_t first, int64_t last, int rank_, int) noexcept {
        claim_features(first, last, rank_, [&](int64_t j0, int64_t j1, int t) noexcept {
            double* v = scratch + per * t;
            for (int64_t j = j0; j < j1; ++j) {
                if (known) {
                    for (int k = 0; k < K; ++k) v[k] = qq[j * K + k] + tt[j];
                } else {
                    vekra::moderated_variances(SS + j * K, dd, aa + j * K, bb, tri, tt[j], K, v);
                }
                crit[j] = vekra::mean_critical_value(v, K, cd.z, cd.z2, cd.reach, cd.B, cd.rank, cd.equal, v + K);
            }
        });
        return vekra::kNoBadCode;
    });
    Rf_unprotect(1);
    return result;
}

// random_inference_call(m, S, d, a, q, T, sig2, reml, units, moment,
// dimnames, threads): the data as for random_fits_call(), T (p) and sig2 (K x p,
// ignored for known variances) the estimates. Returns list(values (a list
// of kInferenceValues vectors of p), weights, q, var_sigma2 (K x p; NULL for known
// variances)); with units (p, the scale of each column) the per-group
// results in the data's units instead, list(values, weights,
// var_locations, se_sigma2, sigma2, within_sigma2) (inference_in_units();
// the last three NULL for known variances); the K x p results carry
// `dimnames` unless it is NULL.
VEKRA_ENTRY SEXP random_inference_call(SEXP m, SEXP S, SEXP d, SEXP a, SEXP q, SEXP T, SEXP sig2,
                                       SEXP reml, SEXP units, SEXP moment, SEXP dimnames, SEXP threads) {
    const char* fn = "random_inference_call";
    const vekra::RandomData data = random_data_args(m, S, d, a, q, fn);
    const int K = data.K, p = data.p;
    const int64_t cells = static_cast<int64_t>(K) * p;
    const bool known = Rf_isNull(S);
    const double* tt = vekra::real_arg(T, p, fn, "T", "one tau^2 per column of 'm'");
    const double* sg = known ? nullptr : vekra::real_arg(sig2, cells, fn, "sig2", "one variance per cell of 'm'");
    const int r = vekra::int_scalar(reml, fn, "reml");
    const double* un = Rf_isNull(units) ? nullptr : vekra::real_arg(units, p, fn, "units", "one scale per column of 'm'");
    const bool mom = vekra::int_scalar(moment, fn, "moment") != 0;
    const int requested = vekra::threads_arg(threads, fn);
    const int team = vekra::thread_count(requested, p, kGrainFeatures);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, un ? 6 : 4));
    SEXP values = Rf_allocVector(VECSXP, vekra::kInferenceValues);
    SET_VECTOR_ELT(result, 0, values);
    double* per_group[5] = {nullptr};
    for (int i = 1; i < (un ? 6 : 4); ++i) {
        if (i >= 3 && known) continue;
        SET_VECTOR_ELT(result, i, Rf_allocMatrix(REALSXP, K, p));
        if (!Rf_isNull(dimnames)) Rf_setAttrib(VECTOR_ELT(result, i), R_DimNamesSymbol, dimnames);
        per_group[i - 1] = REAL(VECTOR_ELT(result, i));
    }
    double* w = per_group[0];
    double* qq = per_group[1];
    double* vs = per_group[2];
    // unit variances stand in for the group variances of known variances
    const double* sig = sg ? sg : data.q;
    double* out = vekra::scratch_doubles(static_cast<int64_t>(vekra::kInferenceValues) * p);
    vekra::for_chunks(p, kChunkFeatures, team, true,
                      [&](int64_t first, int64_t last, int rank, int) noexcept {
                          claim_features(first, last, rank, [&](int64_t j0, int64_t j1, int) noexcept {
                              vekra::random_inference_features(data, r != 0, tt, sig, j0, j1, out, w, qq, vs);
                              if (un) {
                                  vekra::inference_in_units(data, sig, un, mom, j0, j1, qq, vs, per_group[3],
                                                            per_group[4]);
                              }
                          });
                          return vekra::kNoBadCode;
                      });
    put_rows(out, vekra::kInferenceValues, p, values);
    Rf_unprotect(1);
    return result;
}
