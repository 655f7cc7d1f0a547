// The one-way random-effects model with a variance per group, one feature
// at a time over its K group summaries (see R/random-engine.R for the
// model and the algorithm, which this follows with the economies below):
//   l = sum_k -1/2 [log v_k + (m_k - mu)^2 / v_k + d_k log sigma_k^2
//                   + S_k / sigma_k^2] (- 1/2 log W for REML),
// v_k = tau^2 + a_k sigma_k^2, W = sum_k 1 / v_k, maximised by Newton's
// method in (log tau^2, log sigma_k^2) with mu profiled, ML Fisher scoring
// where the Hessian is not negative definite, and step halving. Economies
// over the R engine, which reaches the same maxima (tests compare them):
// the fit at tau^2 = 0 starts from sweeps of its closed-form equations for
// the group variances; an interior search stops early when it is on its
// way to a maximum already found (the boundary, or the other start's); a
// Fisher step that is taken whole is doubled while the criterion rises;
// the Q-profile roots are found by Newton's method on 1 / Q.
//
// Every sum runs over the groups in ascending order from +0.0, and a
// feature's numbers depend on its own summaries only, so any split of the
// features over threads gives the same bits.
#include "random-kernels.h"

#include <cstring>
#include <limits>
#include <utility>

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
    double T, lt, W, mu, val;  // lt = log(T)
    double *sig2, *q, *v, *w, *r, *e, *ls, *sr;  // ls = log(sig2), sr = S / sig2
};
constexpr int kStateArrays = 8;

void bind_state(State* st, double* at, int K) noexcept {
    st->sig2 = at;
    st->q = at + K;
    st->v = at + 2 * K;
    st->w = at + 3 * K;
    st->r = at + 4 * K;
    st->e = at + 5 * K;
    st->ls = at + 6 * K;
    st->sr = at + 7 * K;
}

void copy_state(State* to, const State& from, int K) noexcept {
    to->T = from.T;
    to->lt = from.lt;
    to->W = from.W;
    to->mu = from.mu;
    to->val = from.val;
    std::memcpy(to->sig2, from.sig2, sizeof(double) * static_cast<size_t>(kStateArrays) * K);
}

// st takes the point of `from`, whose arrays become st's old ones (every
// state owns a set of arrays of its own; no copy is made).
void take_state(State* st, State* from) noexcept {
    st->T = from->T;
    st->lt = from->lt;
    st->W = from->W;
    st->mu = from->mu;
    st->val = from->val;
    std::swap(st->sig2, from->sig2);
    std::swap(st->q, from->q);
    std::swap(st->v, from->v);
    std::swap(st->w, from->w);
    std::swap(st->r, from->r);
    std::swap(st->e, from->e);
    std::swap(st->ls, from->ls);
    std::swap(st->sr, from->sr);
}

void set_logs(State* st, int K) noexcept {
    for (int k = 0; k < K; ++k) st->ls[k] = std::log(st->sig2[k]);
}

// The log of a product of positive factors, kept from overflow and
// underflow by moving powers of two out of the running product (a factor
// far outside the range of the product adds its own log).
struct LogProduct {
    double product = 1.0, logs = 0.0;
    int exponent = 0;
    void times(double x) noexcept {
        if (!(x > 0x1p-400 && x < 0x1p400)) {
            logs += std::log(x);
            return;
        }
        product *= x;
        if (!(product > 0x1p-400 && product < 0x1p400)) {
            int e = 0;
            product = std::frexp(product, &e);
            exponent += e;
        }
    }
    double log() const noexcept { return std::log(product) + exponent * 0.69314718055994530942 + logs; }
};

// st->sig2, st->ls and T set: the rest. The logs of the v_k (and of W) are
// taken as one log of their product.
void evaluate(const Feature& f, bool reml, State* st) noexcept {
    const int K = f.K;
    double W = 0.0, wm = 0.0;
    LogProduct logv;
    for (int k = 0; k < K; ++k) {
        st->q[k] = f.known() ? f.q[k] : f.a[k] * st->sig2[k];
        st->v[k] = st->q[k] + st->T;
        st->w[k] = 1.0 / st->v[k];
        W += st->w[k];
        wm += st->w[k] * f.m[k];
        logv.times(st->v[k]);
    }
    st->W = W;
    st->mu = wm / W;
    double ew = 0.0;
    for (int k = 0; k < K; ++k) {
        st->r[k] = f.m[k] - st->mu;
        st->e[k] = st->r[k] * st->r[k];
        ew += st->e[k] * st->w[k];
    }
    if (reml) logv.times(W);
    double val = -0.5 * (logv.log() + ew);
    if (!f.known()) {
        double own = 0.0;
        for (int k = 0; k < K; ++k) {
            st->sr[k] = f.S[k] / st->sig2[k];
            own += f.d[k] * st->ls[k] + st->sr[k];
        }
        val = val - 0.5 * own;
    }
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

// Scratch of a step: 9 arrays of K.
struct StepWork {
    double *g_l, *beta, *ig, *c_l, *b_l, *xg, *xc, *xb, *step_l;
};
constexpr int kStepArrays = 9;

void bind_step(StepWork* s, double* at, int K) noexcept {
    double** slots[kStepArrays] = {&s->g_l, &s->beta, &s->ig, &s->c_l, &s->b_l,
                                   &s->xg, &s->xc, &s->xb, &s->step_l};
    for (int i = 0; i < kStepArrays; ++i) *slots[i] = at + static_cast<int64_t>(i) * K;
}

struct Step {
    double t, decrement;
    bool newton;
};

// The Newton (or Fisher) step at st; the step of the group variances in
// ws->step_l. The three right-hand sides share one elimination of the
// arrowhead (the reciprocals of its diagonal and the Schur complement).
Step newton_step(const Feature& f, const State& st, bool reml, bool free_t, StepWork* ws) noexcept {
    const int K = f.K;
    const double T = st.T, W = st.W, iW = 1.0 / W;
    const double* w = st.w;
    const double* e = st.e;
    const double* q = st.q;
    const double* r = st.r;
    // the sums of tau^2's row (unused with tau^2 fixed, whose row is set below)
    double sgv = 0.0, shv = 0.0, sw2 = 0.0, srw2 = 0.0, sw3 = 0.0;
    for (int k = 0; free_t && k < K; ++k) {
        const double w2 = w[k] * w[k];
        sgv += 0.5 * w[k] * (e[k] * w[k] - 1.0);
        shv += w2 * (0.5 - e[k] * w[k]);
        sw2 += w2;
        srw2 += r[k] * w2;
        sw3 += w2 * w[k];
    }
    double g_t = T * sgv;
    if (reml) g_t = g_t + 0.5 * T * sw2 * iW;
    double alpha = -(T * T * shv + T * sgv);
    double c_t = -T * srw2;
    double b_t = 0.0;
    if (reml) {
        alpha = alpha + 0.5 * (-T * sw2 + 2.0 * T * T * sw3) * iW;
        b_t = -T * sw2 * iW;
    }
    if (!free_t) {
        g_t = 0.0;
        alpha = 1.0;
        c_t = 0.0;
        b_t = 0.0;
    }
    // the arrowhead's rows of the group variances, eliminated as they come
    bool gamma_ok = true;
    double bb = 0.0, bg_g = 0.0, bg_c = 0.0, bg_b = 0.0;
    for (int k = 0; k < K; ++k) {
        if (f.known()) {
            ws->g_l[k] = 0.0;
            ws->beta[k] = 0.0;
            ws->ig[k] = 1.0;
            ws->c_l[k] = 0.0;
            ws->b_l[k] = 0.0;
            continue;
        }
        const double w2 = w[k] * w[k];
        const double hv = w2 * (0.5 - e[k] * w[k]);
        const double gv = 0.5 * w[k] * (e[k] * w[k] - 1.0);
        const double Sr = st.sr[k];
        const double qq = q[k] * q[k];
        double g_l = q[k] * gv + 0.5 * (Sr - f.d[k]);
        double beta = -hv * T * q[k];
        double gamma = -(hv * qq + gv * q[k] - 0.5 * Sr);
        double c_l = -r[k] * w2 * q[k];
        double b_l = 0.0;
        if (reml) {
            g_l = g_l + 0.5 * q[k] * w2 * iW;
            beta = beta + T * q[k] * w2 * w[k] * iW;
            gamma = gamma + 0.5 * (-q[k] * w2 + 2.0 * qq * w2 * w[k]) * iW;
            b_l = -q[k] * w2 * iW;
        }
        if (!free_t) beta = 0.0;
        // a group whose own curvature is not negative takes its Fisher one
        const double fg = 0.5 * qq * w2 + 0.5 * f.d[k];
        if (!(gamma > 1e-3 * fg)) gamma = fg;
        if (!(gamma > 0.0)) gamma_ok = false;
        const double ig = 1.0 / gamma;
        const double bg = beta * ig;
        bb += beta * bg;
        bg_g += bg * g_l;
        bg_c += bg * c_l;
        bg_b += bg * b_l;
        ws->g_l[k] = g_l;
        ws->beta[k] = beta;
        ws->ig[k] = ig;
        ws->c_l[k] = c_l;
        ws->b_l[k] = b_l;
    }
    // (A - U C U') x = g with U = [c, b], C = diag(1/W, 1/2): A^-1 of g, c
    // and b (b = 0 for ML), then the 2 x 2 capacitance system
    const double schur = alpha - bb;
    const double xg_t = (g_t - bg_g) / schur;
    const double xc_t = (c_t - bg_c) / schur;
    const double xb_t = (b_t - bg_b) / schur;
    double cc = 0.0, cb = 0.0, bbx = 0.0, gc = 0.0, gb = 0.0;
    for (int k = 0; k < K; ++k) {
        const double beta = ws->beta[k], ig = ws->ig[k];
        ws->xg[k] = (ws->g_l[k] - beta * xg_t) * ig;
        ws->xc[k] = (ws->c_l[k] - beta * xc_t) * ig;
        ws->xb[k] = (ws->b_l[k] - beta * xb_t) * ig;
        cc += ws->xc[k] * ws->c_l[k];
        cb += ws->xc[k] * ws->b_l[k];
        bbx += ws->xb[k] * ws->b_l[k];
        gc += ws->xg[k] * ws->c_l[k];
        gb += ws->xg[k] * ws->b_l[k];
    }
    const double z11 = W - (xc_t * c_t + cc);
    const double z12 = -(xc_t * b_t + cb);
    const double z22 = 2.0 - (xb_t * b_t + bbx);
    const double det = z11 * z22 - z12 * z12;
    const double ug1 = xg_t * c_t + gc;
    const double ug2 = xg_t * b_t + gb;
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
        // (its arrowhead in the scratch of the Newton solves)
        const double fa = free_t ? 0.5 * T * T * sw2 : 1.0;
        double* fb = ws->xc;
        double* fgam = ws->xb;
        for (int k = 0; k < K; ++k) {
            if (f.known()) {
                fb[k] = 0.0;
                fgam[k] = 1.0;
            } else {
                const double w2 = w[k] * w[k];
                fb[k] = free_t ? 0.5 * T * q[k] * w2 : 0.0;
                fgam[k] = 0.5 * (q[k] * q[k]) * w2 + 0.5 * f.d[k];
            }
        }
        arrow_solve(fa, fb, fgam, g_t, ws->g_l, K, &out.t, ws->step_l);
    }
    if (f.known()) {
        for (int k = 0; k < K; ++k) ws->step_l[k] = 0.0;
    }
    if (!free_t) out.t = 0.0;
    double dl = 0.0;
    for (int k = 0; k < K; ++k) dl += ws->g_l[k] * ws->step_l[k];
    out.decrement = g_t * out.t + dl;
    return out;
}

// Scratch of a maximisation: two trial states and a step.
struct MaxWork {
    State trial, other;
    StepWork step;
};
constexpr int kMaxDoubles = 2 * kStateArrays + kStepArrays;

void bind_max(MaxWork* mw, double* at, int K) noexcept {
    bind_state(&mw->trial, at, K);
    bind_state(&mw->other, at + kStateArrays * K, K);
    bind_step(&mw->step, at + 2 * kStateArrays * K, K);
}

struct Outcome {
    int iterations;
    bool converged;
    bool abandoned;
};

// Maximises the criterion from st (evaluated) over the free parameters.
// A search is abandoned when it is on its way to a maximum the caller
// has: its tau^2 below `floor` and falling (the fit at tau^2 = 0), or every
// log variance within kNear of those of `found` (an interior maximum).
constexpr double kNear = 1e-3;

bool near_found(const State& st, const State& found, int K) noexcept {
    if (!(std::fabs(st.lt - found.lt) < kNear)) return false;
    for (int k = 0; k < K; ++k) {
        if (!(std::fabs(st.ls[k] - found.ls[k]) < kNear)) return false;
    }
    return true;
}

Outcome maximise(const Feature& f, bool reml, bool free_t, double tol, int maxit, State* st,
                 MaxWork* mw, double floor = 0.0, const State* found = nullptr) noexcept {
    const int K = f.K;
    Outcome out{0, false, false};
    if (f.known() && !free_t) {
        out.converged = true;
        return out;
    }
    // the point lambda along the step from st into `at`
    auto step_to = [&](double lambda, const Step& step, State* at) noexcept {
        at->lt = free_t ? st->lt + lambda * step.t : st->lt;
        at->T = free_t ? std::exp(at->lt) : st->T;
        for (int k = 0; k < K; ++k) {
            at->ls[k] = f.known() ? st->ls[k] : st->ls[k] + mw->step.step_l[k] * lambda;
            at->sig2[k] = f.known() ? st->sig2[k] : std::exp(at->ls[k]);
        }
        evaluate(f, reml, at);
    };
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
        State* best = &mw->trial;
        bool accepted = false;
        int h = 0;
        for (; h <= 60; ++h) {
            if (h > 0) lambda = lambda / 2.0;
            step_to(lambda, step, best);
            if (std::isfinite(best->val) && best->val >= st->val - 1e-13 * std::fabs(st->val)) {
                accepted = true;
                break;
            }
        }
        // a Fisher step taken whole and still rising is doubled while the
        // criterion rises (Fisher scoring of the ML information can crawl
        // where the REML criterion is not concave), within the cap
        if (accepted && h == 0 && !step.newton && best->val > st->val) {
            State* other = &mw->other;
            while (2.0 * lambda * big <= 3.0 && 2.0 * lambda <= 64.0) {
                step_to(2.0 * lambda, step, other);
                if (!(other->val > best->val)) break;
                lambda = 2.0 * lambda;
                State* t = best;
                best = other;
                other = t;
            }
        }
        if (accepted) take_state(st, best);
        out.iterations = it;
        if (done) {
            out.converged = true;
            break;
        }
        if (!accepted) break;
        if ((st->T < floor && step.t < 0.0) || (found && near_found(*st, *found, K))) {
            out.abandoned = true;
            break;
        }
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

// Q at tau^2 = T, as q_general(), and its derivative -sum_k w_k^2 r_k^2 in
// *slope (mu_T minimises the weighted sum of squares, so its own change
// adds nothing).
// w: scratch of K doubles.
double q_slope(const double* m, const double* q, int K, double T, double* slope, double* w) noexcept {
    double W = 0.0, wm = 0.0;
    for (int k = 0; k < K; ++k) {
        w[k] = 1.0 / (q[k] + T);
        W += w[k];
        wm += w[k] * m[k];
    }
    const double mu = wm / W;
    double Q = 0.0, d = 0.0;
    for (int k = 0; k < K; ++k) {
        const double r = m[k] - mu;
        const double wr2 = w[k] * (r * r);
        Q += wr2;
        d += w[k] * wr2;
    }
    *slope = -d;
    return Q;
}

// A point of Q on the way to a root: x, Q(x) and Q'(x).
struct QPoint {
    double x, Q, slope;
};

// A root of Q(x) = target on [lo.x, hi], Q decreasing with Q(hi) = fhi:
// Newton's method on 1 / Q (linear in x when the q_k are equal, nearly so
// otherwise), kept inside the bracket of the points evaluated so far, with
// bisection where a step leaves it; it stops when a step moves x by at most
// tol relative to x, or the bracket is that narrow. Returns the last point
// evaluated (lo itself where Q(lo) <= target).
QPoint q_root(const double* m, const double* q, int K, double target, QPoint lo, double hi,
              double fhi, double tol, int maxit, bool* converged, double* w) noexcept {
    *converged = true;
    if (lo.Q <= target) return lo;
    if (fhi >= target) {
        QPoint at{hi, fhi, 0.0};
        at.Q = q_slope(m, q, K, hi, &at.slope, w);
        return at;
    }
    double a = lo.x, b = hi;
    QPoint at = lo;
    const double inv_target = 1.0 / target;
    for (int it = 1; it <= maxit; ++it) {
        // x - g / g' for g = 1/Q - 1/target, g' = -Q' / Q^2
        double next = at.x + (1.0 / at.Q - inv_target) * (at.Q * at.Q) / at.slope;
        if (!(next > a && next < b)) next = a + (b - a) / 2.0;
        const double moved = std::fabs(next - at.x);
        at.x = next;
        at.Q = q_slope(m, q, K, next, &at.slope, w);
        if (at.Q > target) {
            a = next;
        } else if (at.Q < target) {
            b = next;
        } else {
            return at;
        }
        if (moved <= tol * next || b - a <= tol * b) return at;
    }
    *converged = false;
    return at;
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

// Sweeps of the equations of the group variances at tau^2 = 0,
// sigma_k^2 = (S_k + (r_k^2 + 1/W) / a_k) / (d_k + 1) (ML without 1/W)
// with mu and W at the previous sweep's variances: from S_k / d_k they
// give a start close to the fit with tau^2 = 0.
constexpr int kNullSweeps = 8;
constexpr double kBoundaryFloor = 1e-3;

void null_sweeps(const Feature& f, bool reml, int sweeps, double* sig2) noexcept {
    const int K = f.K;
    for (int s = 0; s < sweeps; ++s) {
        double W = 0.0, wm = 0.0;
        for (int k = 0; k < K; ++k) {
            const double w = 1.0 / (f.a[k] * sig2[k]);
            W += w;
            wm += w * f.m[k];
        }
        const double mu = wm / W;
        const double extra = reml ? 1.0 / W : 0.0;
        for (int k = 0; k < K; ++k) {
            const double r = f.m[k] - mu;
            const double next = (f.S[k] + (r * r + extra) / f.a[k]) / (f.d[k] + 1.0);
            if (next > 0.0 && next < std::numeric_limits<double>::infinity()) sig2[k] = next;
        }
    }
}

// Scratch of a feature: the within variances qw, sig2_0, the weights of Q,
// the null, fit and inner states, and a maximisation.
constexpr int kFeatureDoubles = 3 + 3 * kStateArrays + kMaxDoubles;

void fit_feature(const Feature& f, const RandomSettings& set, double* scratch, double* out,
                 double* sig2_out) noexcept {
    const int K = f.K;
    const bool reml = set.method != kRandomML;
    double* qw = scratch;
    double* sig0 = scratch + K;
    double* qs = scratch + 2 * K;
    State null, fit, inner;
    bind_state(&null, scratch + 3 * K, K);
    bind_state(&fit, scratch + (3 + kStateArrays) * K, K);
    bind_state(&inner, scratch + (3 + 2 * kStateArrays) * K, K);
    MaxWork mw;
    bind_max(&mw, scratch + (3 + 3 * kStateArrays) * K, K);
    double qmean = 0.0, qmin = std::numeric_limits<double>::infinity();
    for (int k = 0; k < K; ++k) {
        sig0[k] = f.known() ? 1.0 : f.S[k] / f.d[k];
        qw[k] = f.known() ? f.q[k] : f.a[k] * sig0[k];
        qmean += qw[k];
        if (qw[k] < qmin) qmin = qw[k];
    }
    qmean = qmean / K;
    // the fit with tau^2 = 0
    null.T = 0.0;
    null.lt = -std::numeric_limits<double>::infinity();
    std::memcpy(null.sig2, sig0, sizeof(double) * K);
    if (!f.known()) null_sweeps(f, reml, kNullSweeps, null.sig2);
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
        inner.lt = std::log(T0);
        std::memcpy(inner.sig2, s == 0 ? null.sig2 : sig0, sizeof(double) * K);
        if (s == 0) std::memcpy(inner.ls, null.ls, sizeof(double) * K);
        else set_logs(&inner, K);
        evaluate(f, reml, &inner);
        // where tau^2 = 0 is a maximum, a search that falls below a
        // thousandth of the smallest within variance (every v_k within
        // 0.1% of its value at tau^2 = 0) is on its way there
        const double floor = score0 < 0.0 ? kBoundaryFloor * qmin : 0.0;
        const Outcome o = maximise(f, reml, true, set.tol, set.maxit, &inner, &mw, floor,
                                   boundary ? nullptr : &fit);
        if (o.abandoned) continue;
        // an interior maximum that fell to a negligible tau^2 is the boundary
        if (inner.T > 1e-14 && inner.val > fit.val) {
            // (the second start sets every array of inner afresh)
            take_state(&fit, &inner);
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
    QPoint at0{0.0, 0.0, 0.0};
    at0.Q = q_slope(f.m, qw, K, 0.0, &at0.slope, qs);
    const double tol = set.tol * 1e-2;
    out[kMomentTau2] = std::numeric_limits<double>::quiet_NaN();
    out[kMomentConverged] = 1.0;
    if (set.method == kRandomDL) {
        out[kMomentTau2] = starts[1];  // the second start, before its floor
    } else if (set.method == kRandomPM) {
        double hi = spread(f.m, K) / (K - 1);
        if (!(hi >= std::numeric_limits<double>::min())) hi = std::numeric_limits<double>::min();
        bool ok = true;
        out[kMomentTau2] = q_root(f.m, qw, K, K - 1, at0, hi, q_general(f.m, qw, K, hi), tol, set.maxit, &ok, qs).x;
        out[kMomentConverged] = ok ? 1.0 : 0.0;
    }
    // the Q-profile interval of tau^2 and the median-unbiased value, each
    // root's search starting from the one below it
    double hi = spread(f.m, K) / set.q_lower;
    if (!(hi >= 1e-300)) hi = 1e-300;
    hi = hi * 2.0;
    const double fhi = q_general(f.m, qw, K, hi);
    bool ok = true;
    const QPoint lower = q_root(f.m, qw, K, set.q_upper, at0, hi, fhi, tol, set.maxit, &ok, qs);
    const QPoint median = q_root(f.m, qw, K, set.q_median, lower.Q > set.q_median ? lower : at0, hi, fhi, tol, set.maxit, &ok, qs);
    const QPoint upper = q_root(f.m, qw, K, set.q_lower, median.Q > set.q_lower ? median : at0, hi, fhi, tol, set.maxit, &ok, qs);
    out[kQLower] = lower.x;
    out[kQUpper] = upper.x;
    out[kQMedian] = median.x;
}

// Welch's test of equal means over the within variances of the locations
// v_k = a_k S_k / d_k (welch_columns() in R/oneway-inference.R, step for
// step: weights h_k = (v_min / v_k) / sum, the centre about the location of
// the largest weight), and the sum of log a_k of the criterion's constant
// (*known_sum where it is given: that of the same a_k).
void welch_test(const Feature& f, const double* known_sum, double* out) noexcept {
    const int K = f.K;
    double vmin = std::numeric_limits<double>::infinity(), sum_log_a = 0.0;
    for (int k = 0; k < K; ++k) {
        const double v = f.a[k] * (f.S[k] / f.d[k]);
        if (v < vmin) vmin = v;
        if (!known_sum) sum_log_a += std::log(f.a[k]);
    }
    if (known_sum) sum_log_a = *known_sum;
    double sum_q = 0.0, q_top = -1.0;
    int top = 0;
    for (int k = 0; k < K; ++k) {
        const double q = 1.0 / (f.a[k] * (f.S[k] / f.d[k]) / vmin);
        sum_q += q;
        if (q > q_top) {
            q_top = q;
            top = k;
        }
    }
    const double ref = f.m[top];
    double shift = 0.0;
    for (int k = 0; k < K; ++k) shift += 1.0 / (f.a[k] * (f.S[k] / f.d[k]) / vmin) / sum_q * (f.m[k] - ref);
    const double centre = ref + shift;
    double z2 = 0.0, lambda = 0.0;
    for (int k = 0; k < K; ++k) {
        const double v = f.a[k] * (f.S[k] / f.d[k]);
        const double h = 1.0 / (v / vmin) / sum_q;
        const double z = (f.m[k] - centre) / std::sqrt(v);
        z2 += z * z;
        lambda += (1.0 - h) * (1.0 - h) / f.d[k];
    }
    const double K2 = static_cast<double>(K) * K - 1.0;
    out[kWelchF] = z2 / (K - 1) / (1.0 + 2.0 * (K - 2) * lambda / K2);
    out[kWelchDf2] = K2 / (3.0 * lambda);
    out[kSumLogA] = sum_log_a;
}

// The inference of one feature (re_inference() and re_information_diag()
// in R/random-engine.R, step for step). The information matrix of
// (tau^2, sigma_1^2, ..., sigma_K^2) is an arrowhead plus rho u u' (rho =
// 1/2 for REML): its inverse's diagonal by eliminating L = diag(gamma) +
// rho u u' by Sherman-Morrison, then the Schur complement of tau^2.
void infer_feature(const Feature& f, bool reml, double T, const double* sig2, const double* known_sum, double* out,
                   double* weights, double* qv, double* var_sigma2) noexcept {
    const int K = f.K;
    double W = 0.0, wm = 0.0, mean = 0.0;
    for (int k = 0; k < K; ++k) {
        qv[k] = f.known() ? f.q[k] : f.a[k] * sig2[k];
        weights[k] = 1.0 / (qv[k] + T);
        W += weights[k];
        wm += weights[k] * f.m[k];
        mean += f.m[k];
    }
    const double mu = wm / W;
    mean = mean / K;
    double wr2 = 0.0, sw2 = 0.0, spread = 0.0, own_sum = 0.0, W0 = 0.0, W02 = 0.0, wm0 = 0.0;
    for (int k = 0; k < K; ++k) {
        const double w = weights[k], r = f.m[k] - mu, dm = f.m[k] - mean;
        const double w2 = w * w;
        wr2 += w * (r * r);
        sw2 += w2;
        spread += dm * dm;
        own_sum += reml ? w2 - 2.0 * w2 * w / W : w2;
        const double w0 = 1.0 / (f.known() ? f.q[k] : f.a[k] * (f.S[k] / f.d[k]));
        W0 += w0;
        W02 += w0 * w0;
        wm0 += w0 * f.m[k];
    }
    // Cochran's Q at tau^2 = 0 with the within variances
    const double mu0 = wm0 / W0;
    double Q = 0.0;
    for (int k = 0; k < K; ++k) {
        const double r0 = f.m[k] - mu0;
        Q += 1.0 / (f.known() ? f.q[k] : f.a[k] * (f.S[k] / f.d[k])) * (r0 * r0);
    }
    const double rho = reml ? 0.5 : 0.0;
    const double u_t = sw2 / W;
    const double alpha = 0.5 * own_sum + rho * (u_t * u_t);
    double var_tau2 = 1.0 / alpha;
    if (!f.known()) {
        // L = diag(gamma) + rho u u', u_k = a_k w_k^2 / W
        double uug = 0.0, ugb = 0.0;
        for (int k = 0; k < K; ++k) {
            const double w = weights[k], w2 = w * w, a = f.a[k];
            const double own = reml ? w2 - 2.0 * w2 * w / W : w2;
            const double u = a * w2 / W;
            const double beta = 0.5 * a * own + rho * u_t * u;
            const double gamma = 0.5 * (a * a) * own + 0.5 * f.d[k] / (sig2[k] * sig2[k]);
            const double ug = u / gamma;
            uug += u * ug;
            ugb += ug * beta;
            var_sigma2[k] = beta;  // for now: beta, then L^-1 beta
        }
        const double den = 1.0 + rho * uug;
        const double c = rho * ugb / den;
        double bLb = 0.0;
        for (int k = 0; k < K; ++k) {
            const double w = weights[k], w2 = w * w, a = f.a[k];
            const double own = reml ? w2 - 2.0 * w2 * w / W : w2;
            const double u = a * w2 / W;
            const double gamma = 0.5 * (a * a) * own + 0.5 * f.d[k] / (sig2[k] * sig2[k]);
            const double ug = u / gamma;
            const double beta = var_sigma2[k];
            const double Lb = beta / gamma - ug * c;
            bLb += beta * Lb;
            var_sigma2[k] = Lb;
        }
        const double schur = alpha - bLb;
        var_tau2 = 1.0 / schur;
        for (int k = 0; k < K; ++k) {
            const double w = weights[k], w2 = w * w, a = f.a[k];
            const double own = reml ? w2 - 2.0 * w2 * w / W : w2;
            const double u = a * w2 / W;
            const double gamma = 0.5 * (a * a) * own + 0.5 * f.d[k] / (sig2[k] * sig2[k]);
            const double ug = u / gamma;
            const double Lb = var_sigma2[k];
            var_sigma2[k] = (1.0 / gamma - rho * (ug * ug) / den) + Lb * Lb / schur;
        }
    }
    for (int k = 0; k < K; ++k) weights[k] = weights[k] / W;
    out[kWelchF] = std::numeric_limits<double>::quiet_NaN();
    out[kWelchDf2] = out[kWelchF];
    out[kSumLogA] = 0.0;
    if (!f.known()) welch_test(f, known_sum, out);
    out[kMu] = mu;
    out[kW] = W;
    out[kQkh] = wr2 / (K - 1);
    out[kQ] = Q;
    out[kTypical] = (K - 1) * W0 / (W0 * W0 - W02);
    out[kVarTau2] = var_tau2;
    out[kMeanOfMeans] = mean;
    out[kVarOfMeans] = spread / (K - 1);
}


}  // namespace

void random_inference_features(const RandomData& data, bool reml, const double* T, const double* sig2,
                               int64_t j0, int64_t j1, double* out, double* weights, double* qv,
                               double* var_sigma2) noexcept {
    const int64_t K = data.K;
    // the factors a_k are often those of the feature before (1 / n_k for
    // means): their sum of logs is then that feature's
    const double* last_a = nullptr;
    for (int64_t j = j0; j < j1; ++j) {
        Feature f;
        f.K = data.K;
        f.m = data.m + j * K;
        f.S = data.S ? data.S + j * K : nullptr;
        f.d = data.d;
        f.a = data.a ? data.a + j * K : nullptr;
        f.q = data.q ? data.q + j * K : nullptr;
        const bool same_a = last_a && std::memcmp(last_a, f.a, sizeof(double) * K) == 0;
        double* o = out + j * kInferenceValues;
        infer_feature(f, reml, T[j], sig2 + j * K, same_a ? o - kInferenceValues + kSumLogA : nullptr, o,
                      weights + j * K, qv + j * K, var_sigma2 ? var_sigma2 + j * K : nullptr);
        last_a = f.a;
    }
}

void inference_in_units(const RandomData& data, const double* sig2, const double* units, bool moment,
                        int64_t j0, int64_t j1, double* qv, double* se_sigma2, double* sigma2,
                        double* within) noexcept {
    const int K = data.K;
    for (int64_t j = j0; j < j1; ++j) {
        const double c2 = units[j] * units[j];
        const int64_t at = j * K;
        for (int k = 0; k < K; ++k) qv[at + k] = qv[at + k] * c2;
        if (!data.S) continue;
        for (int k = 0; k < K; ++k) {
            const double sg = sig2[at + k];
            sigma2[at + k] = sg * c2;
            within[at + k] = data.S[at + k] / data.d[k] * c2;
            se_sigma2[at + k] = moment ? sg * std::sqrt(2.0 / data.d[k]) * c2 : std::sqrt(se_sigma2[at + k]) * c2;
        }
    }
}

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

// A min-heap of m doubles: built in place, and its least replaced by a
// larger value.
void sift_down(double* heap, int m, int i) noexcept {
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
}

void make_min_heap(double* heap, int m) noexcept {
    for (int i = m / 2 - 1; i >= 0; --i) sift_down(heap, m, i);
}

void replace_least(double* heap, int m, double x) noexcept {
    heap[0] = x;
    sift_down(heap, m, 0);
}

// The sums of draw b at feature variances v (roots r): S1 = sum_k z_kb r_k
// and S2 = sum_k z_kb^2 v_k, in ascending k from +0.0.
inline void draw_sums(const double* z, const double* z2, int B, int K, const double* r, const double* v,
                      int b, double* s1, double* s2) noexcept {
    double a = 0.0, q = 0.0;
    for (int k = 0; k < K; ++k) {
        a += z[b + static_cast<int64_t>(k) * B] * r[k];
        q += z2[b + static_cast<int64_t>(k) * B] * v[k];
    }
    *s1 = a;
    *s2 = q;
}

// Draw b enters the heap of the m largest u = S1^2 / S2 when it beats the
// least: the filter S1^2 > least * S2 (no division for the many that do
// not), then u itself.
inline void offer_draw(double s1, double s2, double* heap, int m) noexcept {
    const double sq = s1 * s1;
    if (sq > heap[0] * s2) {
        const double u = sq / s2;
        if (u > heap[0]) replace_least(heap, m, u);
    }
}

#if defined(__GNUC__)
typedef double lanes2 __attribute__((vector_size(16)));
typedef long long mask2 __attribute__((vector_size(16)));
inline lanes2 load_lanes(const double* x) noexcept {
    lanes2 v;
    __builtin_memcpy(&v, x, sizeof v);
    return v;
}
constexpr int kBlockVectors = 4;
constexpr int kBlockDraws = 2 * kBlockVectors;
#endif

// Relative slack of the bound that ends a search (the sums' rounding is
// below K * 2^-52 of their terms' size).
constexpr double kReachSlack = 1e-9;

// The m largest u of draws [m, B) offered in order to the heap, the sums
// of a block of draws in registers. A block whose every draw fails the
// filter at the block's first least fails it at every later least too
// (the least only grows, and so does least * S2), so it is skipped whole;
// the others offer their draws one by one as the plain loop does.
void offer_draws(const double* z, const double* z2, const double* reach, int B, int K, const double* r,
                 const double* v, double* heap, int m) noexcept {
    // Draws past b can enter only if some sqrt(u) beats sqrt(least): with
    // a = |sum_k z_k| / ||z|| (reach[b] its largest from b on), r_min the
    // least r_k and rbar their mean, Cauchy-Schwarz gives
    //   sqrt(u) <= (rbar a + ||r - rbar||) / r_min,
    // and once that bound, widened far beyond the rounding of the sums,
    // is below sqrt(least) every later draw fails the filter.
    double rmin = r[0], rsum = 0.0, rsq = 0.0;
    for (int k = 0; k < K; ++k) {
        if (r[k] < rmin) rmin = r[k];
        rsum += r[k];
    }
    const double rbar = rsum / K;
    for (int k = 0; k < K; ++k) rsq += (r[k] - rbar) * (r[k] - rbar);
    double rnorm = 0.0;
    for (int k = 0; k < K; ++k) rnorm += r[k] * r[k];
    const double spread = std::sqrt(rsq) + kReachSlack * std::sqrt(rnorm);
    const bool prune = reach && rmin > 0.0;
    int b = m;
#if defined(__GNUC__)
    for (; b + kBlockDraws <= B; b += kBlockDraws) {
        if (prune && (rbar * (reach[b] + kReachSlack) + spread) * (1.0 + kReachSlack) < std::sqrt(heap[0]) * rmin) return;
        lanes2 s1[kBlockVectors], s2[kBlockVectors];
#pragma GCC unroll 8
        for (int i = 0; i < kBlockVectors; ++i) {
            s1[i] = lanes2{0.0, 0.0};
            s2[i] = lanes2{0.0, 0.0};
        }
        for (int k = 0; k < K; ++k) {
            const double* zk = z + static_cast<int64_t>(k) * B + b;
            const double* z2k = z2 + static_cast<int64_t>(k) * B + b;
            const lanes2 rk = lanes2{r[k], r[k]}, vk = lanes2{v[k], v[k]};
#pragma GCC unroll 8
            for (int i = 0; i < kBlockVectors; ++i) {
                s1[i] += load_lanes(zk + 2 * i) * rk;
                s2[i] += load_lanes(z2k + 2 * i) * vk;
            }
        }
        const lanes2 least = lanes2{heap[0], heap[0]};
        mask2 any = s1[0] * s1[0] > least * s2[0];
#pragma GCC unroll 8
        for (int i = 1; i < kBlockVectors; ++i) any |= s1[i] * s1[i] > least * s2[i];
        if (!(any[0] | any[1])) continue;
        for (int i = 0; i < kBlockVectors; ++i) {
            offer_draw(s1[i][0], s2[i][0], heap, m);
            offer_draw(s1[i][1], s2[i][1], heap, m);
        }
    }
#endif
    for (; b < B; ++b) {
        if (prune && (rbar * (reach[b] + kReachSlack) + spread) * (1.0 + kReachSlack) < std::sqrt(heap[0]) * rmin) return;
        double s1, s2;
        draw_sums(z, z2, B, K, r, v, b, &s1, &s2);
        offer_draw(s1, s2, heap, m);
    }
}

}  // namespace

void draw_reach(const double* z, const double* z2, int B, int K, double* reach) noexcept {
    for (int b = 0; b < B; ++b) {
        double s = 0.0, q = 0.0;
        for (int k = 0; k < K; ++k) {
            s += z[b + static_cast<int64_t>(k) * B];
            q += z2[b + static_cast<int64_t>(k) * B];
        }
        reach[b] = std::fabs(s) / std::sqrt(q);
    }
    for (int b = B - 2; b >= 0; --b) {
        if (reach[b + 1] > reach[b] || reach[b + 1] != reach[b + 1]) reach[b] = reach[b + 1];
    }
}

double mean_critical_value(const double* v, int K, const double* z, const double* z2, const double* reach,
                           int B, int rank, double equal, double* scratch) noexcept {
    // per draw b, with x_kb = z_kb sqrt(v_k): S1 = sum_k x_kb and
    // S2 = sum_k x_kb^2 = sum_k z_kb^2 v_k; the statistic's square is
    // (K - 1) u / (K - u) with u = S1^2 / S2, increasing in u, so the order
    // statistic of u gives the statistic's (z and z2 are B x K).
    const int m = B - rank + 1;  // the order statistic is the m-th largest
    double* heap = scratch;
    double* root = heap + m;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bool usable = true, same = true, zero = true;
    for (int k = 0; k < K; ++k) {
        root[k] = std::sqrt(v[k]);
        if (!(root[k] < std::numeric_limits<double>::infinity())) usable = false;
        if (v[k] != v[0]) same = false;
        if (v[k] != 0.0) zero = false;
    }
    if (!usable || zero) return nan;
    // equal variances: the statistic does not depend on their value
    if (same && equal == equal) return equal;
    // the m largest u in a min-heap: the first m draws, then the others in
    // order (the draws come in decreasing order of u at equal variances,
    // so few of them enter)
    bool ordered = true;
    for (int b = 0; b < m; ++b) {
        double s1, s2;
        draw_sums(z, z2, B, K, root, v, b, &s1, &s2);
        heap[b] = s1 * s1 / s2;
        if (heap[b] != heap[b]) ordered = false;
    }
    make_min_heap(heap, m);
    if (ordered) {
        offer_draws(z, z2, reach, B, K, root, v, heap, m);
    } else {
        // a NaN among the first leaves no order for skipping blocks
        for (int b = m; b < B; ++b) {
            double s1, s2;
            draw_sums(z, z2, B, K, root, v, b, &s1, &s2);
            offer_draw(s1, s2, heap, m);
        }
    }
    const double u = heap[0];
    return u == u ? std::sqrt((K - 1) * u / (K - u)) : nan;
}

void mean_critical_values(const double* v, int K, const double* z, const double* z2, const double* reach,
                          int B, int rank, double equal, int64_t j0, int64_t j1, double* scratch,
                          double* crit) noexcept {
    for (int64_t j = j0; j < j1; ++j) crit[j] = mean_critical_value(v + j * K, K, z, z2, reach, B, rank, equal, scratch);
}

bool scale_feature(const double* m, const double* S, const double* d, const double* a, const double* q,
                   double unit, int K, double* ms, double* Ss, double* qs, double* means, double* ref,
                   double* scale, int* flat) noexcept {
    // a sum of squares not positive, or not finite (then neither is their
    // sum, taken in ascending order as the R side takes it)
    bool none = false;
    if (S) {
        double sum = 0.0;
        bool nonpositive = false;
        for (int k = 0; k < K; ++k) {
            sum += S[k];
            if (S[k] <= 0.0) nonpositive = true;
        }
        none = nonpositive || !std::isfinite(sum);
    }
    *flat = none ? 1 : 0;
    // the precision of each location: its within-group standard error, or
    // its known variance; the scale is the largest, the reference the
    // location of the smallest (the first of equals)
    double top_value = 0.0, least = 0.0;
    int top = 0;
    for (int k = 0; k < K; ++k) {
        const double prec = S ? std::sqrt(a[k]) * std::sqrt((none ? 1.0 : S[k]) / d[k]) : q[k];
        if (prec != prec) return false;
        if (k == 0 || prec > top_value) top_value = prec;
        if (k == 0 || prec < least) {
            least = prec;
            top = k;
        }
    }
    const double c = S ? top_value : std::sqrt(top_value);
    const double r = none ? 0.0 : m[top];
    for (int k = 0; k < K; ++k) {
        const double mk = none ? 0.0 : m[k];
        ms[k] = (mk - r) / c;
        means[k] = mk * unit;
        if (S) {
            const double t = std::sqrt(none ? 1.0 : S[k]) / c;
            Ss[k] = t * t;
        } else {
            qs[k] = q[k] / top_value;
        }
    }
    *ref = r;
    *scale = c;
    return true;
}

void moderated_variances(const double* S, const double* d, const double* a, const double* bias,
                         double trigamma_mean, double between, int K, double* v) noexcept {
    // the log variances less their bias, their mean and spread, each sum in
    // ascending order from +0, as re_moderated() takes them
    double sum = 0.0;
    for (int k = 0; k < K; ++k) {
        v[k] = std::log(S[k] / d[k]) - bias[k];
        sum += v[k];
    }
    const double centre = sum / K;
    double ss = 0.0;
    for (int k = 0; k < K; ++k) {
        const double dev = v[k] - centre;
        ss += dev * dev;
    }
    const double spread = ss / (K - 1);
    const double x = 1.0 - trigamma_mean / spread;
    const double keep = x > 0.0 && x < std::numeric_limits<double>::infinity() ? x : 0.0;
    for (int k = 0; k < K; ++k) v[k] = a[k] * std::exp(centre + keep * (v[k] - centre)) + between;
}

}  // namespace vekra
