// The one-way random-effects model with a variance per group, one feature
// at a time over its K group summaries (see R/random-engine.R for the
// model and the algorithm, which this follows step for step):
//   l = sum_k -1/2 [log v_k + (m_k - mu)^2 / v_k + d_k log sigma_k^2
//                   + S_k / sigma_k^2] (- 1/2 log W for REML),
// v_k = tau^2 + a_k sigma_k^2, W = sum_k 1 / v_k, maximised by Newton's
// method in (log tau^2, log sigma_k^2) with mu profiled, ML Fisher scoring
// where the Hessian is not negative definite, and step halving.
//
// Every sum runs over the groups in ascending order from +0.0, and a
// feature's numbers depend on its own summaries only, so any split of the
// features over threads gives the same bits.
#include "random-kernels.h"

#include <cstring>
#include <limits>

namespace vekra {

namespace {

using std::int64_t;

// One feature's summaries.
struct Feature {
    const double* m;
    const double* S;  // null: known variances q
    const double* d;
    const double* a;
    const double* q;
    int K;
    bool known() const noexcept { return S == nullptr; }
};

// The criterion and what its derivatives need at (T, sig2).
struct State {
    double T, W, mu, val;
    double *sig2, *q, *v, *w, *r, *e, *ls;  // ls = log(sig2)
};
constexpr int kStateArrays = 7;

void bind_state(State* st, double* at, int K) noexcept {
    st->sig2 = at;
    st->q = at + K;
    st->v = at + 2 * K;
    st->w = at + 3 * K;
    st->r = at + 4 * K;
    st->e = at + 5 * K;
    st->ls = at + 6 * K;
}

void copy_state(State* to, const State& from, int K) noexcept {
    to->T = from.T;
    to->W = from.W;
    to->mu = from.mu;
    to->val = from.val;
    std::memcpy(to->sig2, from.sig2, sizeof(double) * static_cast<size_t>(kStateArrays) * K);
}

void set_logs(State* st, int K) noexcept {
    for (int k = 0; k < K; ++k) st->ls[k] = std::log(st->sig2[k]);
}

// st->sig2, st->ls and T set: the rest.
void evaluate(const Feature& f, bool reml, State* st) noexcept {
    const int K = f.K;
    double W = 0.0, wm = 0.0;
    for (int k = 0; k < K; ++k) {
        st->q[k] = f.known() ? f.q[k] : f.a[k] * st->sig2[k];
        st->v[k] = st->q[k] + st->T;
        st->w[k] = 1.0 / st->v[k];
        W += st->w[k];
        wm += st->w[k] * f.m[k];
    }
    st->W = W;
    st->mu = wm / W;
    double val = 0.0;
    for (int k = 0; k < K; ++k) {
        st->r[k] = f.m[k] - st->mu;
        st->e[k] = st->r[k] * st->r[k];
        val += std::log(st->v[k]) + st->e[k] * st->w[k];
    }
    val = -0.5 * val;
    if (!f.known()) {
        double own = 0.0;
        for (int k = 0; k < K; ++k) own += f.d[k] * st->ls[k] + f.S[k] / st->sig2[k];
        val = val - 0.5 * own;
    }
    if (reml) val = val - 0.5 * std::log(W);
    st->val = val;
}

// Solves [alpha b'; b diag(gamma)] x = (y_t, y_l); returns the Schur
// complement alpha - b' diag(gamma)^-1 b.
double arrow_solve(double alpha, const double* b, const double* gamma, double y_t,
                   const double* y_l, int K, double* x_t, double* x_l) noexcept {
    double bb = 0.0, by = 0.0;
    for (int k = 0; k < K; ++k) {
        const double bg = b[k] / gamma[k];
        bb += b[k] * bg;
        by += bg * y_l[k];
    }
    const double schur = alpha - bb;
    *x_t = (y_t - by) / schur;
    for (int k = 0; k < K; ++k) x_l[k] = (y_l[k] - b[k] * *x_t) / gamma[k];
    return schur;
}

double dot(double x_t, const double* x_l, double y_t, const double* y_l, int K) noexcept {
    double s = 0.0;
    for (int k = 0; k < K; ++k) s += x_l[k] * y_l[k];
    return x_t * y_t + s;
}

// Scratch of a step: 12 arrays of K.
struct StepWork {
    double *g_l, *beta, *gamma, *c_l, *b_l, *xg, *xc, *xb, *step_l, *fb, *fgam, *gv;
};
constexpr int kStepArrays = 12;

void bind_step(StepWork* s, double* at, int K) noexcept {
    double** slots[kStepArrays] = {&s->g_l, &s->beta, &s->gamma, &s->c_l, &s->b_l, &s->xg,
                                   &s->xc, &s->xb, &s->step_l, &s->fb, &s->fgam, &s->gv};
    for (int i = 0; i < kStepArrays; ++i) *slots[i] = at + static_cast<int64_t>(i) * K;
}

struct Step {
    double t, decrement;
    bool newton;
};

// The Newton (or Fisher) step at st; the step of the group variances in
// ws->step_l.
Step newton_step(const Feature& f, const State& st, bool reml, bool free_t, StepWork* ws) noexcept {
    const int K = f.K;
    const double T = st.T, W = st.W;
    const double* w = st.w;
    const double* e = st.e;
    const double* q = st.q;
    double sgv = 0.0, shv = 0.0, sw2 = 0.0, srw2 = 0.0, sw3 = 0.0;
    for (int k = 0; k < K; ++k) {
        const double w2 = w[k] * w[k];
        ws->gv[k] = 0.5 * w[k] * (e[k] * w[k] - 1.0);
        sgv += ws->gv[k];
        shv += w2 * (0.5 - e[k] * w[k]);
        sw2 += w2;
        srw2 += st.r[k] * w2;
        sw3 += w2 * w[k];
    }
    double g_t = T * sgv;
    if (reml) g_t = g_t + 0.5 * T * sw2 / W;
    double alpha = -(T * T * shv + T * sgv);
    double c_t = -T * srw2;
    double b_t = 0.0;
    if (reml) {
        alpha = alpha + 0.5 * (-T * sw2 + 2.0 * T * T * sw3) / W;
        b_t = -T * sw2 / W;
    }
    bool gamma_ok = true;
    for (int k = 0; k < K; ++k) {
        if (f.known()) {
            ws->g_l[k] = 0.0;
            ws->beta[k] = 0.0;
            ws->gamma[k] = 1.0;
            ws->c_l[k] = 0.0;
            ws->b_l[k] = 0.0;
            continue;
        }
        const double w2 = w[k] * w[k];
        const double hv = w2 * (0.5 - e[k] * w[k]);
        const double gv = ws->gv[k];
        const double Sr = f.S[k] / st.sig2[k];
        double g_l = q[k] * gv + 0.5 * (Sr - f.d[k]);
        double beta = -hv * T * q[k];
        double gamma = -(hv * (q[k] * q[k]) + gv * q[k] - 0.5 * Sr);
        ws->c_l[k] = -st.r[k] * w2 * q[k];
        if (reml) {
            g_l = g_l + 0.5 * q[k] * w2 / W;
            beta = beta + T * q[k] * w2 * w[k] / W;
            gamma = gamma + 0.5 * (-q[k] * w2 + 2.0 * (q[k] * q[k]) * w2 * w[k]) / W;
            ws->b_l[k] = -q[k] * w2 / W;
        } else {
            ws->b_l[k] = 0.0;
        }
        // a group whose own curvature is not negative takes its Fisher one
        const double fg = 0.5 * (q[k] * q[k]) * w2 + 0.5 * f.d[k];
        if (!(gamma > 1e-3 * fg)) gamma = fg;
        if (!(gamma > 0.0)) gamma_ok = false;
        ws->g_l[k] = g_l;
        ws->beta[k] = beta;
        ws->gamma[k] = gamma;
    }
    if (!free_t) {
        g_t = 0.0;
        alpha = 1.0;
        c_t = 0.0;
        b_t = 0.0;
        for (int k = 0; k < K; ++k) ws->beta[k] = 0.0;
    }
    // (A - U C U') x = g with U = [c, b], C = diag(1/W, 1/2)
    double xg_t, xc_t, xb_t = 0.0;
    const double schur = arrow_solve(alpha, ws->beta, ws->gamma, g_t, ws->g_l, K, &xg_t, ws->xg);
    arrow_solve(alpha, ws->beta, ws->gamma, c_t, ws->c_l, K, &xc_t, ws->xc);
    if (reml) {
        arrow_solve(alpha, ws->beta, ws->gamma, b_t, ws->b_l, K, &xb_t, ws->xb);
    } else {
        for (int k = 0; k < K; ++k) ws->xb[k] = 0.0;
    }
    const double z11 = W - dot(xc_t, ws->xc, c_t, ws->c_l, K);
    const double z12 = -dot(xc_t, ws->xc, b_t, ws->b_l, K);
    const double z22 = 2.0 - dot(xb_t, ws->xb, b_t, ws->b_l, K);
    const double det = z11 * z22 - z12 * z12;
    const double ug1 = dot(xg_t, ws->xg, c_t, ws->c_l, K);
    const double ug2 = dot(xg_t, ws->xg, b_t, ws->b_l, K);
    const double k1 = (z22 * ug1 - z12 * ug2) / det;
    const double k2 = (z11 * ug2 - z12 * ug1) / det;
    Step out;
    out.t = xg_t + xc_t * k1 + xb_t * k2;
    bool finite = std::isfinite(out.t);
    for (int k = 0; k < K; ++k) {
        ws->step_l[k] = ws->xg[k] + ws->xc[k] * k1 + ws->xb[k] * k2;
        if (!std::isfinite(ws->step_l[k])) finite = false;
    }
    out.newton = gamma_ok && schur > 0.0 && z11 > 0.0 && det > 0.0 && finite;
    if (!out.newton) {
        // ML Fisher scoring: the expected information, positive definite
        const double fa = free_t ? 0.5 * T * T * sw2 : 1.0;
        for (int k = 0; k < K; ++k) {
            if (f.known()) {
                ws->fb[k] = 0.0;
                ws->fgam[k] = 1.0;
            } else {
                const double w2 = w[k] * w[k];
                ws->fb[k] = free_t ? 0.5 * T * q[k] * w2 : 0.0;
                ws->fgam[k] = 0.5 * (q[k] * q[k]) * w2 + 0.5 * f.d[k];
            }
        }
        arrow_solve(fa, ws->fb, ws->fgam, g_t, ws->g_l, K, &out.t, ws->step_l);
    }
    if (f.known()) {
        for (int k = 0; k < K; ++k) ws->step_l[k] = 0.0;
    }
    if (!free_t) out.t = 0.0;
    out.decrement = g_t * out.t + dot(0.0, ws->g_l, 0.0, ws->step_l, K);
    return out;
}

// Scratch of a maximisation: two states and a step.
struct MaxWork {
    State trial;
    StepWork step;
};
constexpr int kMaxDoubles = kStateArrays + kStepArrays;

void bind_max(MaxWork* mw, double* at, int K) noexcept {
    bind_state(&mw->trial, at, K);
    bind_step(&mw->step, at + kStateArrays * K, K);
}

struct Outcome {
    int iterations;
    bool converged;
};

// Maximises the criterion from st (evaluated) over the free parameters.
Outcome maximise(const Feature& f, bool reml, bool free_t, double tol, int maxit, State* st,
                 MaxWork* mw) noexcept {
    const int K = f.K;
    Outcome out{0, false};
    if (f.known() && !free_t) {
        out.converged = true;
        return out;
    }
    State& trial = mw->trial;
    for (int it = 1; it <= maxit; ++it) {
        const Step step = newton_step(f, *st, reml, free_t, &mw->step);
        const bool done = step.decrement < tol && step.newton;
        // at most a change of e^3 in any variance per step
        double big = std::fabs(step.t);
        for (int k = 0; k < K; ++k) {
            const double s = std::fabs(mw->step.step_l[k]);
            if (s > big || std::isnan(s)) big = s;
        }
        double lambda = 3.0 / (big > 3.0 ? big : 3.0);
        if (std::isnan(big)) lambda = std::numeric_limits<double>::quiet_NaN();
        const double lt = std::log(st->T);
        bool accepted = false;
        for (int h = 0; h <= 60; ++h) {
            if (h > 0) lambda = lambda / 2.0;
            trial.T = free_t ? std::exp(lt + lambda * step.t) : st->T;
            for (int k = 0; k < K; ++k) {
                trial.ls[k] = f.known() ? st->ls[k] : st->ls[k] + mw->step.step_l[k] * lambda;
                trial.sig2[k] = f.known() ? st->sig2[k] : std::exp(trial.ls[k]);
            }
            evaluate(f, reml, &trial);
            if (std::isfinite(trial.val) && trial.val >= st->val - 1e-13 * std::fabs(st->val)) {
                accepted = true;
                break;
            }
        }
        if (accepted) copy_state(st, trial, K);
        out.iterations = it;
        if (done) {
            out.converged = true;
            break;
        }
        if (!accepted) break;
    }
    return out;
}

// sum_k (m_k - mu_T)^2 / (T + q_k), the generalized Q at tau^2 = T.
double q_general(const double* m, const double* q, int K, double T) noexcept {
    double W = 0.0, wm = 0.0;
    for (int k = 0; k < K; ++k) {
        const double w = 1.0 / (q[k] + T);
        W += w;
        wm += w * m[k];
    }
    const double mu = wm / W;
    double Q = 0.0;
    for (int k = 0; k < K; ++k) {
        const double r = m[k] - mu;
        Q += 1.0 / (q[k] + T) * (r * r);
    }
    return Q;
}

// A root of Q(x) = target on [lo, hi], Q decreasing with Q(lo) = flo and
// Q(hi) = fhi: regula falsi (Illinois), bisection when it stalls.
double q_root(const double* m, const double* q, int K, double target, double lo, double hi,
              double flo, double fhi, double tol, int maxit, bool* converged) noexcept {
    *converged = true;
    if (flo <= target) return lo;
    if (fhi >= target) return hi;
    double a = lo, b = hi, fa = flo - target, fb = fhi - target;
    int side = 0;
    for (int it = 1; it <= maxit; ++it) {
        double c = (a * fb - b * fa) / (fb - fa);
        const double left_end = a < b ? a : b, right_end = a < b ? b : a;
        if (!std::isfinite(c) || c <= left_end || c >= right_end || it % 8 == 0) c = (a + b) / 2.0;
        const double fc = q_general(m, q, K, c) - target;
        const bool left = fc > 0.0;
        if (left && side == 1) fb = fb / 2.0;
        if (!left && side == -1) fa = fa / 2.0;
        if (left) {
            a = c;
            fa = fc;
        } else {
            b = c;
            fb = fc;
        }
        side = left ? 1 : -1;
        const double width = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
        if (std::fabs(b - a) <= tol * width || fc == 0.0) return fc == 0.0 ? c : (a + b) / 2.0;
    }
    *converged = false;
    return (a + b) / 2.0;
}

// DerSimonian-Laird's tau^2 from locations with within variances q.
double dersimonian_laird(const double* m, const double* q, int K) noexcept {
    double W0 = 0.0, W02 = 0.0;
    for (int k = 0; k < K; ++k) {
        const double w0 = 1.0 / q[k];
        W0 += w0;
        W02 += w0 * w0;
    }
    const double T = (q_general(m, q, K, 0.0) - (K - 1)) / (W0 - W02 / W0);
    return T > 0.0 ? T : (std::isnan(T) ? T : 0.0);
}

// The sum of squares of m about its mean.
double spread(const double* m, int K) noexcept {
    double s = 0.0;
    for (int k = 0; k < K; ++k) s += m[k];
    const double mean = s / K;
    double ss = 0.0;
    for (int k = 0; k < K; ++k) ss += (m[k] - mean) * (m[k] - mean);
    return ss;
}

double score_tau2(const State& st, int K, bool reml) noexcept {
    double u = 0.0, sw2 = 0.0;
    for (int k = 0; k < K; ++k) {
        u += 0.5 * st.w[k] * (st.e[k] * st.w[k] - 1.0);
        sw2 += st.w[k] * st.w[k];
    }
    if (reml) u = u + 0.5 * sw2 / st.W;
    return u;
}

// Scratch of a feature: the within variances qw and sig2_0, the null, fit
// and inner states, and a maximisation.
constexpr int kFeatureDoubles = 2 + 3 * kStateArrays + kMaxDoubles;

void fit_feature(const Feature& f, const RandomSettings& set, double* scratch, double* out,
                 double* sig2_out) noexcept {
    const int K = f.K;
    const bool reml = set.method != kRandomML;
    double* qw = scratch;
    double* sig0 = scratch + K;
    State null, fit, inner;
    bind_state(&null, scratch + 2 * K, K);
    bind_state(&fit, scratch + (2 + kStateArrays) * K, K);
    bind_state(&inner, scratch + (2 + 2 * kStateArrays) * K, K);
    MaxWork mw;
    bind_max(&mw, scratch + (2 + 3 * kStateArrays) * K, K);
    double qmean = 0.0;
    for (int k = 0; k < K; ++k) {
        sig0[k] = f.known() ? 1.0 : f.S[k] / f.d[k];
        qw[k] = f.known() ? f.q[k] : f.a[k] * sig0[k];
        qmean += qw[k];
    }
    qmean = qmean / K;
    // the fit with tau^2 = 0
    null.T = 0.0;
    std::memcpy(null.sig2, sig0, sizeof(double) * K);
    set_logs(&null, K);
    evaluate(f, reml, &null);
    const Outcome n0 = maximise(f, reml, false, set.tol, set.maxit, &null, &mw);
    const double score0 = score_tau2(null, K, reml);
    copy_state(&fit, null, K);
    bool boundary = true;
    bool converged = n0.converged && score0 <= 0.0;
    int iterations = n0.iterations;
    double sw2 = 0.0;
    for (int k = 0; k < K; ++k) sw2 += null.w[k] * null.w[k];
    const double starts[2] = {score0 / (0.5 * sw2), dersimonian_laird(f.m, qw, K)};
    for (int s = 0; s < 2; ++s) {
        double T0 = starts[s];
        if (s == 1 && !(T0 >= 0.01 * qmean)) T0 = std::isnan(T0) ? T0 : 0.01 * qmean;
        if (!(T0 > 0.0 && std::isfinite(T0))) continue;
        inner.T = T0;
        std::memcpy(inner.sig2, s == 0 ? null.sig2 : sig0, sizeof(double) * K);
        if (s == 0) std::memcpy(inner.ls, null.ls, sizeof(double) * K);
        else set_logs(&inner, K);
        evaluate(f, reml, &inner);
        const Outcome o = maximise(f, reml, true, set.tol, set.maxit, &inner, &mw);
        // an interior maximum that fell to a negligible tau^2 is the boundary
        if (inner.T > 1e-14 && inner.val > fit.val) {
            copy_state(&fit, inner, K);
            boundary = false;
            converged = o.converged;
            iterations = n0.iterations + o.iterations;
        } else if (boundary && score0 > 0.0) {
            // a rise at the boundary below what the search resolves
            converged = n0.converged && inner.T <= 1e-14;
        }
    }
    out[kTau2] = fit.T;
    out[kCriterion] = fit.val;
    out[kCriterion0] = null.val;
    out[kScore0] = score0;
    out[kBoundary] = boundary ? 1.0 : 0.0;
    out[kConverged] = converged ? 1.0 : 0.0;
    out[kIterations] = iterations;
    std::memcpy(sig2_out, fit.sig2, sizeof(double) * K);
    const double Q0 = q_general(f.m, qw, K, 0.0);
    const double tol = set.tol * 1e-2;
    out[kMomentTau2] = std::numeric_limits<double>::quiet_NaN();
    out[kMomentConverged] = 1.0;
    if (set.method == kRandomDL) {
        out[kMomentTau2] = dersimonian_laird(f.m, qw, K);
    } else if (set.method == kRandomPM) {
        double hi = spread(f.m, K) / (K - 1);
        if (!(hi >= std::numeric_limits<double>::min())) hi = std::numeric_limits<double>::min();
        bool ok = true;
        out[kMomentTau2] = q_root(f.m, qw, K, K - 1, 0.0, hi, Q0, q_general(f.m, qw, K, hi), tol,
                                  set.maxit, &ok);
        out[kMomentConverged] = ok ? 1.0 : 0.0;
    }
    // the Q-profile interval of tau^2
    double hi = spread(f.m, K) / set.q_lower;
    if (!(hi >= 1e-300)) hi = 1e-300;
    hi = hi * 2.0;
    const double fhi = q_general(f.m, qw, K, hi);
    bool ok = true;
    out[kQLower] = q_root(f.m, qw, K, set.q_upper, 0.0, hi, Q0, fhi, tol, set.maxit, &ok);
    out[kQUpper] = q_root(f.m, qw, K, set.q_lower, 0.0, hi, Q0, fhi, tol, set.maxit, &ok);
    out[kQMedian] = q_root(f.m, qw, K, set.q_median, 0.0, hi, Q0, fhi, tol, set.maxit, &ok);
}

}  // namespace

int64_t random_scratch(int K) noexcept { return static_cast<int64_t>(kFeatureDoubles) * K; }

void random_fit_features(const RandomData& data, const RandomSettings& set, int64_t j0,
                         int64_t j1, double* scratch, double* out, double* sig2) noexcept {
    const int64_t K = data.K;
    for (int64_t j = j0; j < j1; ++j) {
        Feature f;
        f.K = data.K;
        f.m = data.m + j * K;
        f.S = data.S ? data.S + j * K : nullptr;
        f.d = data.d;
        f.a = data.a ? data.a + j * K : nullptr;
        f.q = data.q ? data.q + j * K : nullptr;
        fit_feature(f, set, scratch, out + j * kRandomValues, sig2 + j * K);
    }
}

}  // namespace vekra

namespace vekra {

namespace {

// The m-th largest of x[0..n), 1 <= m <= n, by a min-heap of the m largest
// seen in `heap` (m doubles): a draw enters only when it exceeds the heap's
// least, which is rare once the heap holds the largest so far.
double largest(const double* x, int n, int m, double* heap) noexcept {
    auto sift = [heap, m](int i) noexcept {
        for (;;) {
            const int l = 2 * i + 1, r = l + 1;
            int least = i;
            if (l < m && heap[l] < heap[least]) least = l;
            if (r < m && heap[r] < heap[least]) least = r;
            if (least == i) return;
            const double t = heap[i];
            heap[i] = heap[least];
            heap[least] = t;
            i = least;
        }
    };
    for (int i = 0; i < m; ++i) heap[i] = x[i];
    for (int i = m / 2 - 1; i >= 0; --i) sift(i);
    for (int i = m; i < n; ++i) {
        if (x[i] > heap[0]) {
            heap[0] = x[i];
            sift(0);
        }
    }
    return heap[0];
}

}  // namespace

void mean_critical_values(const double* v, int K, const double* z, int B, int rank, double equal,
                          int64_t j0, int64_t j1, double* scratch, double* crit) noexcept {
    // per draw b: s = sum_k x_kb, then s^2 / sum_k (K x_kb - s)^2, which is
    // mean^2 / sum_k (x_kb - mean)^2 and orders the draws as the statistic
    // does; the loops over the draws are independent lanes (z is B x K)
    double* sum = scratch;
    double* ss = scratch + B;
    double* root = scratch + 2 * static_cast<int64_t>(B);
    for (int64_t j = j0; j < j1; ++j) {
        const double* vj = v + j * K;
        bool usable = true, same = true;
        for (int k = 0; k < K; ++k) {
            root[k] = std::sqrt(vj[k]);
            if (!(root[k] < std::numeric_limits<double>::infinity())) usable = false;
            if (vj[k] != vj[0]) same = false;
        }
        if (!usable) {
            crit[j] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        // equal variances: the statistic does not depend on their value
        if (same && vj[0] > 0.0 && equal == equal) {
            crit[j] = equal;
            continue;
        }
        for (int b = 0; b < B; ++b) {
            sum[b] = 0.0;
            ss[b] = 0.0;
        }
        for (int k = 0; k < K; ++k) {
            const double* zk = z + static_cast<int64_t>(k) * B;
            const double rk = root[k];
#pragma omp simd
            for (int b = 0; b < B; ++b) sum[b] += zk[b] * rk;
        }
        // the deviations times K: K x_kb - sum_b, whose squares sum to K^2 ss
        const double Kd = K;
        for (int k = 0; k < K; ++k) {
            const double* zk = z + static_cast<int64_t>(k) * B;
            const double rk = root[k] * Kd;
#pragma omp simd
            for (int b = 0; b < B; ++b) {
                const double r = zk[b] * rk - sum[b];
                ss[b] += r * r;
            }
        }
#pragma omp simd
        for (int b = 0; b < B; ++b) ss[b] = sum[b] * sum[b] / ss[b];
        bool nan = false;
        for (int b = 0; b < B; ++b) nan = nan || std::isnan(ss[b]);
        if (nan) {
            crit[j] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        crit[j] = std::sqrt(largest(ss, B, B - rank + 1, sum) * (static_cast<double>(K) * (K - 1)));
    }
}

}  // namespace vekra
