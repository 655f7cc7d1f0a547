// Robust M-estimation: Huber and biweight weights, the proposal-2 and
// biweight scale updates, the robust objective and the variance factor of
// an M-estimate.
#include "vekra.h"

// R's chi-square and normal distribution functions, declared under their
// exported names (the only two of R's mathematical library used here).
extern "C" {
double Rf_pchisq(double x, double df, int lower_tail, int log_p);
double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p);
}

// The kernels are in robust-kernels.cpp.
namespace {

using vekra::biweight_beta;
using vekra::biweight_scale_step;
using vekra::biweight_weights;
using vekra::huber_beta;
using vekra::huber_scale_step;
using vekra::huber_weights;
using vekra::huber_weights_standardized;
using vekra::kBiweight;
using vekra::kHuber;
using vekra::m_variance_factor;
using vekra::robust_objective;

// Element-wise twins for the R interface: the elements go in chunks of
// kElementChunk, each cut into one contiguous part per thread, so that every
// thread also first-touches its part of the fresh result (the dearest part of
// these passes); between chunks the calling thread checks for an interrupt.
// Every element is computed by the kernels above, so the bits are theirs.
constexpr std::int64_t kElementChunk = std::int64_t(1) << 23;
constexpr std::int64_t kElementGrain = std::int64_t(1) << 15;

// Calls part(first, count) over 0..n-1 on up to 'requested' threads, through
// for_chunks().
template <class Part>
void elementwise(int n, int requested, Part part) {
    const int threads = vekra::thread_count(requested, n, kElementGrain);
    vekra::for_chunks(n, kElementChunk, threads, true,
                      [&](std::int64_t first, std::int64_t last, int rank, int size) noexcept {
                          std::int64_t a, e;
                          vekra::part_of(first, last, rank, size, &a, &e);
                          part(static_cast<int>(a), static_cast<int>(e - a));
                          return vekra::kNoBadCode;
                      });
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points. Arguments are checked before anything is allocated; every
// frame holds only plain values, so an R error skips no destructor.

namespace {

// The degrees of freedom n - p, a 32-bit count.
constexpr const char* kRMinusP = "length(r) - 'p'";
constexpr const char* kFitDof = "the degrees of freedom must fit in an integer";

}  // namespace

// .C: Huber weights of r at scale s, constant k, into w (n <= 0 writes nothing).
VEKRA_ENTRY void Huber(double* r, double* w, int* n, double* s, double* k) {
    const int nobs = *n;
    if (nobs <= 0) return;
    huber_weights(r, nobs, *s, *k, w);
}

// Huber weights with k = 2.5 of standardized residuals x; protects 1.
VEKRA_ENTRY SEXP HuberWeight(SEXP x) {
    const char* fn = "HuberWeight";
    const int n = vekra::length_of(x, fn, "x");
    const double* px = vekra::real_arg(x, 0, fn, "x", nullptr);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    huber_weights_standardized(px, n, REAL(result));
    Rf_unprotect(1);
    return result;
}

// Biweight weights of r at scale s, constant c; protects 1.
VEKRA_ENTRY SEXP TukeyWeight(SEXP r, SEXP s, SEXP c) {
    const char* fn = "TukeyWeight";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const double scale = vekra::real_scalar(s, fn, "s");
    const double cc = vekra::real_scalar(c, fn, "c");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    biweight_weights(pr, n, scale, cc, REAL(result));
    Rf_unprotect(1);
    return result;
}

// One proposal-2 step: the new squared scale; protects 1.
VEKRA_ENTRY SEXP Huberscale(SEXP r, SEXP p, SEXP s, SEXP k) {
    const char* fn = "Huberscale";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const int np = vekra::int_scalar(p, fn, "p");
    const double scale = vekra::real_scalar(s, fn, "s");
    const double kk = vekra::real_scalar(k, fn, "k");
    const int dof = vekra::checked_sub(n, np, fn, kRMinusP, kFitDof);
    const double k2 = kk * kk;
    const double beta = huber_beta(k2, Rf_pchisq(k2, 3.0, 1, 0), Rf_pchisq(k2, 1.0, 1, 0));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    REAL(result)[0] = huber_scale_step(pr, n, dof, scale, kk, beta);
    Rf_unprotect(1);
    return result;
}

// The biweight M-scale from the current classification: the new scale; protects 1.
VEKRA_ENTRY SEXP Tukeyscale(SEXP r, SEXP p, SEXP s, SEXP c) {
    const char* fn = "Tukeyscale";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const int np = vekra::int_scalar(p, fn, "p");
    const double scale = vekra::real_scalar(s, fn, "s");
    const double cc = vekra::real_scalar(c, fn, "c");
    const int dof = vekra::checked_sub(n, np, fn, kRMinusP, kFitDof);
    const double c2 = cc * cc;
    const double beta = biweight_beta(cc, Rf_pchisq(c2, 3.0, 1, 0), Rf_pchisq(c2, 5.0, 1, 0),
                                      Rf_pchisq(c2, 7.0, 1, 0),
                                      Rf_pnorm5(cc, 0.0, 1.0, 1, 0));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    REAL(result)[0] = biweight_scale_step(pr, n, dof, scale, cc, beta);
    Rf_unprotect(1);
    return result;
}

// sqrt of the Huber (method 1) or biweight (method 2) objective; protects 1.
VEKRA_ENTRY SEXP Robustobj(SEXP r, SEXP s, SEXP c, SEXP method) {
    const char* fn = "Robustobj";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const double scale = vekra::real_scalar(s, fn, "s");
    const double cc = vekra::real_scalar(c, fn, "c");
    const int m = vekra::int_scalar(method, fn, "method");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    REAL(result)[0] = robust_objective(pr, n, scale, cc, m);
    Rf_unprotect(1);
    return result;
}

// Variance factor of an M-estimate with its small-sample correction; protects 1.
VEKRA_ENTRY SEXP Robustvar(SEXP r, SEXP p, SEXP c, SEXP s, SEXP method) {
    const char* fn = "Robustvar";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const int np = vekra::int_scalar(p, fn, "p");
    const double cc = vekra::real_scalar(c, fn, "c");
    const double scale = vekra::real_scalar(s, fn, "s");
    const int m = vekra::int_scalar(method, fn, "method");
    const int dof = vekra::checked_sub(n, np, fn, kRMinusP, kFitDof);
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, 1));
    REAL(result)[0] = m_variance_factor(pr, n, np, dof, cc, scale, m);
    Rf_unprotect(1);
    return result;
}

// ---------------------------------------------------------------------------
// Element-wise twins for the R interface: the weights of Huber (a .Call that
// allocates its result), HuberWeight and TukeyWeight, with one more argument,
// the number of threads asked for (an integer scalar). The same bits as the
// entry points at every thread count. Each protects 1.

// Huber weights of r at scale s, constant k: Huber's w without .C's copies.
VEKRA_ENTRY SEXP Huber_call(SEXP r, SEXP s, SEXP k, SEXP threads) {
    const char* fn = "Huber_call";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const double scale = vekra::real_scalar(s, fn, "s");
    const double kk = vekra::real_scalar(k, fn, "k");
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    double* w = REAL(result);
    elementwise(n, requested, [=](int first, int count) {
        huber_weights(pr + first, count, scale, kk, w + first);
    });
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP HuberWeight_call(SEXP x, SEXP threads) {
    const char* fn = "HuberWeight_call";
    const int n = vekra::length_of(x, fn, "x");
    const double* px = vekra::real_arg(x, 0, fn, "x", nullptr);
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    double* w = REAL(result);
    elementwise(n, requested, [=](int first, int count) {
        huber_weights_standardized(px + first, count, w + first);
    });
    Rf_unprotect(1);
    return result;
}

VEKRA_ENTRY SEXP TukeyWeight_call(SEXP r, SEXP s, SEXP c, SEXP threads) {
    const char* fn = "TukeyWeight_call";
    const int n = vekra::length_of(r, fn, "r");
    const double* pr = vekra::real_arg(r, 0, fn, "r", nullptr);
    const double scale = vekra::real_scalar(s, fn, "s");
    const double cc = vekra::real_scalar(c, fn, "c");
    const int requested = vekra::int_scalar(threads, fn, "threads");
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));
    double* w = REAL(result);
    elementwise(n, requested, [=](int first, int count) {
        biweight_weights(pr + first, count, scale, cc, w + first);
    });
    Rf_unprotect(1);
    return result;
}
