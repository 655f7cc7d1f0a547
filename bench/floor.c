/* Floors for the benchmarks: each entry point's passes written as the
 * plainest C loop (every input read once per pass, every output written
 * once, one accumulator per cell, no argument checks), with the same
 * arguments and the same calling convention as the vekra routine it stands
 * beside. Built by bench/run.R with R CMD SHLIB; never part of the package.
 *
 * The floors keep vekra's order of operations, so they give the same bits;
 * run.R checks that on small inputs before timing anything.
 *
 * Also here: no-op routines (the cost of a .C or .Call with the same
 * arguments), literal row-by-row traversals of the column-block routines,
 * and run_inplace(), which calls any .C routine on R vectors without .C's
 * copies, so that kernel times can be taken on preallocated buffers. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#include <math.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>

/* ---------------------------------------------------------------- no-ops */

void noop_C(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7,
            void *a8, void *a9) {
    (void)a1; (void)a2; (void)a3; (void)a4; (void)a5; (void)a6; (void)a7; (void)a8; (void)a9;
}

SEXP noop_Call(SEXP a, SEXP b, SEXP c) {
    (void)a; (void)b; (void)c;
    /* R_NilValue already exists, so the return allocates nothing and the time measured is that of
       the call alone. */
    return R_NilValue;
}

/* run_inplace(address, list of vectors): calls the .C routine at address
 * with the data pointers of the vectors, nothing copied. */
typedef void (*fn5)(void *, void *, void *, void *, void *);
typedef void (*fn6)(void *, void *, void *, void *, void *, void *);
typedef void (*fn7)(void *, void *, void *, void *, void *, void *, void *);
typedef void (*fn8)(void *, void *, void *, void *, void *, void *, void *, void *);
typedef void (*fn9)(void *, void *, void *, void *, void *, void *, void *, void *, void *);

/* The routine writes through these pointers, so output vectors in args change in place, and every
   R variable bound to the same vector sees the change. Outputs must be allocated at full length
   beforehand, and the list must follow the routine's parameter order. */
SEXP run_inplace(SEXP address, SEXP args) {
    DL_FUNC f = R_ExternalPtrAddrFn(address);
    void *p[9];
    int m = LENGTH(args);
    for (int i = 0; i < m; i++) {
        SEXP a = VECTOR_ELT(args, i);
        /* Only doubles go through REAL; all else goes through INTEGER. Nothing is converted, so
           each vector must already have the type the routine reads: a count passed as 5 instead of
           5L would have the bytes of a double read as an int. */
        p[i] = TYPEOF(a) == REALSXP ? (void *)REAL(a) : (void *)INTEGER(a);
    }
    /* C cannot spread an array over parameters, so each supported count needs its own cast and
       call. Here f_Huber takes five, f_ymean1 seven, f_bmean_col eight and f_Wbmean_col nine. */
    switch (m) {
    case 5: ((fn5)f)(p[0], p[1], p[2], p[3], p[4]); break;
    case 6: ((fn6)f)(p[0], p[1], p[2], p[3], p[4], p[5]); break;
    case 7: ((fn7)f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6]); break;
    case 8: ((fn8)f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]); break;
    case 9: ((fn9)f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]); break;
    default: Rf_error("run_inplace: %d arguments", m);
    }
    return R_NilValue;
}

/* ------------------------------------------------- group sums (.Call) */

SEXP f_sumweight(SEXP w, SEXP codes, SEXP ngroups) {
    int n = LENGTH(w), K = INTEGER(ngroups)[0];
    const double *x = REAL(w);
    const int *g = INTEGER(codes);
    SEXP res = PROTECT(allocVector(REALSXP, K));
    double *r = REAL(res);
    /* allocVector does not clear a double vector, so the cells must be zeroed before they
       accumulate. This also makes the sum of a group without rows 0. */
    for (int k = 0; k < K; k++) r[k] = 0.0;
    /* Codes count from 1 and cells from 0, hence the - 1; every code must lie in 1..K because
       nothing here tests it. Weights 2, 3, 5 with codes 1, 2, 1 give sums 7 and 3. */
    for (int i = 0; i < n; i++) r[g[i] - 1] += x[i];
    UNPROTECT(1);
    return res;
}

SEXP f_w2(SEXP w, SEXP codes, SEXP ngroups) {
    int n = LENGTH(w), K = INTEGER(ngroups)[0];
    const double *x = REAL(w);
    const int *g = INTEGER(codes);
    SEXP res = PROTECT(allocVector(REALSXP, K));
    double *r = REAL(res);
    for (int k = 0; k < K; k++) r[k] = 0.0;
    /* The square is taken per row before summing: weights 2 and 3 in one group give 4 + 9 = 13,
       not 25. */
    for (int i = 0; i < n; i++) r[g[i] - 1] += x[i] * x[i];
    UNPROTECT(1);
    return res;
}

SEXP f_Wymean(SEXP y, SEXP codes, SEXP ngroups, SEXP v) {
    int n = LENGTH(y), K = INTEGER(ngroups)[0];
    const double *x = REAL(y), *pv = REAL(v);
    const int *g = INTEGER(codes);
    SEXP res = PROTECT(allocVector(REALSXP, K));
    double *r = REAL(res);
    for (int k = 0; k < K; k++) r[k] = 0.0;
    for (int i = 0; i < n; i++) {
        /* v holds one value per group, not per row, so it is looked up through the code. A zero v
           counts the row with factor 1: y = 6 adds 1.5 when v is 4, and 6 when v is 0. */
        double vk = pv[g[i] - 1];
        /* Multiplying by the reciprocal rounds twice, so replacing it with x[i] / vk could change
           the last bits. */
        r[g[i] - 1] += x[i] * (vk != 0.0 ? 1.0 / vk : 1.0);
    }
    UNPROTECT(1);
    return res;
}

/* -------------------------------------------- means and residuals */

void f_ymean1(double *y, int *ngroups, int *codes, int *nobs, int *sizes, double *means,
              double *res) {
    int K = *ngroups, n = *nobs;
    for (int k = 0; k < K; k++) means[k] = 0.0;
    /* means holds the running sums until the next loop divides them, so no separate buffer is
       needed. */
    for (int i = 0; i < n; i++) means[codes[i] - 1] += y[i];
    /* The sizes come from the caller and are not counted here. A size of 0 for a group without
       rows makes its mean 0 / 0, a NaN that no residual reads. */
    for (int k = 0; k < K; k++) means[k] = means[k] / (double)sizes[k];
    for (int i = 0; i < n; i++) res[i] = y[i] - means[codes[i] - 1];
}

SEXP f_Yresid(SEXP y, SEXP b, SEXP codes) {
    int n = LENGTH(y);
    const double *x = REAL(y), *pb = REAL(b);
    const int *g = INTEGER(codes);
    SEXP res = PROTECT(allocVector(REALSXP, n));
    double *r = REAL(res);
    for (int i = 0; i < n; i++) r[i] = x[i] - pb[g[i] - 1];
    UNPROTECT(1);
    return res;
}

/* Two passes are needed because a residual uses its group's finished weighted mean a / b. With y =
   1, 4 and w = 1, 3 in one group, a = 13, b = 4 and the mean is 3.25, so the residuals are -2.25
   and about 1.299 (0.75 times the root of 3). */
SEXP f_Wyresid(SEXP y, SEXP codes, SEXP ngroups, SEXP w) {
    int n = LENGTH(y), K = INTEGER(ngroups)[0];
    const double *x = REAL(y), *pw = REAL(w);
    const int *g = INTEGER(codes);
    SEXP A = PROTECT(allocVector(REALSXP, K));
    SEXP B = PROTECT(allocVector(REALSXP, K));
    SEXP res = PROTECT(allocVector(REALSXP, n));
    double *a = REAL(A), *b = REAL(B), *r = REAL(res);
    for (int k = 0; k < K; k++) a[k] = b[k] = 0.0;
    for (int i = 0; i < n; i++) {
        a[g[i] - 1] += x[i] * pw[i];
        b[g[i] - 1] += pw[i];
    }
    for (int i = 0; i < n; i++) {
        double s = sqrt(pw[i]);
        /* The root weight multiplies value and mean separately, whereas f_Wbmean_col scales the
           difference once. The two forms can differ in the last bits, so they are not
           interchangeable. */
        r[i] = s * x[i] - (a[g[i] - 1] / b[g[i] - 1]) * s;
    }
    UNPROTECT(3);
    return res;
}

/* ------------------------------------------------ column blocks (.C) */

/* bmean, column by column */
void f_bmean_col(double *Y, int *nrows, int *ncols, int *codes, int *sizes, int *ngroups,
                 double *means, double *res) {
    int n = *nrows, p = *ncols, K = *ngroups;
    for (int j = 0; j < p; j++) {
        /* The cast makes the offset 64-bit on 64-bit platforms before it is multiplied: 1,000,000
           rows and 3,000 columns reach offsets near 3e9, beyond an int. */
        const double *y = Y + (R_xlen_t)j * n;
        double *m = means + (R_xlen_t)j * K, *o = res + (R_xlen_t)j * n;
        for (int k = 0; k < K; k++) m[k] = 0.0;
        for (int i = 0; i < n; i++) m[codes[i] - 1] += y[i];
        for (int k = 0; k < K; k++) m[k] = m[k] / (double)sizes[k];
        for (int i = 0; i < n; i++) o[i] = y[i] - m[codes[i] - 1];
    }
}

/* bmean, the literal traversal: row i, then its p columns */
void f_bmean_row(double *Y, int *nrows, int *ncols, int *codes, int *sizes, int *ngroups,
                 double *means, double *res) {
    int n = *nrows, p = *ncols, K = *ngroups;
    /* Every column's cells are cleared up front, because the row traversal adds to all columns
       before any one of them is finished. */
    for (R_xlen_t c = 0; c < (R_xlen_t)K * p; c++) means[c] = 0.0;
    /* Successive reads of Y lie n doubles apart and successive cells of means K apart. Each cell
       still receives its rows in ascending order, so its sum has the same bits as in f_bmean_col. */
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++) means[codes[i] - 1 + (R_xlen_t)j * K] += Y[i + (R_xlen_t)j * n];
    for (int j = 0; j < p; j++)
        for (int k = 0; k < K; k++) means[k + (R_xlen_t)j * K] /= (double)sizes[k];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++)
            res[i + (R_xlen_t)j * n] = Y[i + (R_xlen_t)j * n] - means[codes[i] - 1 + (R_xlen_t)j * K];
}

void f_Wbmean_col(double *Y, int *nrows, int *ncols, int *codes, double *w, int *ngroups,
                  double *ws, double *means, double *res) {
    int n = *nrows, p = *ncols, K = *ngroups;
    for (int k = 0; k < K; k++) ws[k] = 0.0;
    /* The weight sums do not depend on the column, so one pass before the column loop serves all p
       columns. */
    for (int i = 0; i < n; i++) ws[codes[i] - 1] += w[i];
    for (int j = 0; j < p; j++) {
        const double *y = Y + (R_xlen_t)j * n;
        double *m = means + (R_xlen_t)j * K, *o = res + (R_xlen_t)j * n;
        for (int k = 0; k < K; k++) m[k] = 0.0;
        for (int i = 0; i < n; i++) m[codes[i] - 1] += w[i] * y[i];
        /* A group whose weights are all zero divides 0 by 0 when its values are finite, so its
           mean and the residuals of its rows become NaN. */
        for (int k = 0; k < K; k++) m[k] = m[k] / ws[k];
        for (int i = 0; i < n; i++) o[i] = (y[i] - m[codes[i] - 1]) * sqrt(w[i]);
    }
}

void f_Wbmean_row(double *Y, int *nrows, int *ncols, int *codes, double *w, int *ngroups,
                  double *ws, double *means, double *res) {
    int n = *nrows, p = *ncols, K = *ngroups;
    for (int k = 0; k < K; k++) ws[k] = 0.0;
    for (R_xlen_t c = 0; c < (R_xlen_t)K * p; c++) means[c] = 0.0;
    for (int i = 0; i < n; i++) ws[codes[i] - 1] += w[i];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++)
            means[codes[i] - 1 + (R_xlen_t)j * K] += w[i] * Y[i + (R_xlen_t)j * n];
    /* Dividing has to wait until the last row has been added, since any row may belong to any
       group. */
    for (int j = 0; j < p; j++)
        for (int k = 0; k < K; k++) means[k + (R_xlen_t)j * K] /= ws[k];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++)
            res[i + (R_xlen_t)j * n] =
                (Y[i + (R_xlen_t)j * n] - means[codes[i] - 1 + (R_xlen_t)j * K]) * sqrt(w[i]);
}

/* Computes one column's group effects: group sum / M minus the grand mean S / D, for every group
   but the first. The first is set to minus the sum of the others, so that the effects add to zero.
   With y = 1, 3, 5, 7, codes 1, 1, 2, 2, M = 2 and D = 4, the sums are 4 and 12, q is 4, and the
   effects are -2 and 2. */
static void balanced(const double *y, const int *codes, int n, int K, double M, double D,
                     double *m) {
    double S = 0.0, A = 0.0;
    for (int k = 0; k < K; k++) m[k] = 0.0;
    for (int i = 0; i < n; i++) {
        m[codes[i] - 1] += y[i];
        S += y[i];
    }
    if (K >= 2) {
        double q = S / D;
        for (int k = 1; k < K; k++) {
            m[k] = m[k] / M - q;
            A += m[k];
        }
    }
    /* This overwrites the first group's sum, which by now has counted only through S. With a
       single group A is still 0, so the effect is a zero and the residuals equal y. */
    m[0] = -A;
}

void f_Anovabmean_col(double *Y, int *nrows, int *ncols, int *codes, int *ngroups, int *per,
                      double *eff, double *res) {
    int n = *nrows, p = *ncols, K = *ngroups;
    /* With fewer than two groups both divisors are set to 0 and per is not read; balanced() does
       not divide in that case. */
    double M = K >= 2 ? (double)*per : 0.0, D = K >= 2 ? (double)(K * *per) : 0.0;
    for (int j = 0; j < p; j++) balanced(Y + (R_xlen_t)j * n, codes, n, K, M, D, eff + (R_xlen_t)j * K);
    /* Only the effect is subtracted, so the grand mean stays in the result: for 1, 3, 5, 7 with
       effects -2 and 2 it is 3, 5, 3, 5. */
    for (int j = 0; j < p; j++) {
        const double *y = Y + (R_xlen_t)j * n, *e = eff + (R_xlen_t)j * K;
        double *o = res + (R_xlen_t)j * n;
        for (int i = 0; i < n; i++) o[i] = y[i] - e[codes[i] - 1];
    }
}

void f_Anovabmean_row(double *Y, int *nrows, int *ncols, int *codes, int *ngroups, int *per,
                      double *eff, double *res) {
    int n = *nrows, p = *ncols, K = *ngroups;
    double M = K >= 2 ? (double)*per : 0.0, D = K >= 2 ? (double)(K * *per) : 0.0;
    /* One running total per column, since the row traversal advances all columns together. R
       reclaims R_alloc memory when the outer .C or .Call returns. */
    double *S = (double *)R_alloc(p, sizeof(double));
    for (int j = 0; j < p; j++) S[j] = 0.0;
    for (R_xlen_t c = 0; c < (R_xlen_t)K * p; c++) eff[c] = 0.0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++) {
            double y = Y[i + (R_xlen_t)j * n];
            eff[codes[i] - 1 + (R_xlen_t)j * K] += y;
            S[j] += y;
        }
    /* The same closing steps as balanced(), run per column once all sums are complete; the
       residual loop below needs the finished effects. */
    for (int j = 0; j < p; j++) {
        double *m = eff + (R_xlen_t)j * K, A = 0.0;
        if (K >= 2) {
            double q = S[j] / D;
            for (int k = 1; k < K; k++) {
                m[k] = m[k] / M - q;
                A += m[k];
            }
        }
        m[0] = -A;
    }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++)
            res[i + (R_xlen_t)j * n] = Y[i + (R_xlen_t)j * n] - eff[codes[i] - 1 + (R_xlen_t)j * K];
}

/* A zero v gives weight 0, so the group adds nothing to the totals, unlike in f_Wymean, where a
   zero v gives factor 1. */
static double grecip0(double v) { return v != 0.0 ? 1.0 / v : 0.0; }

/* Each group's weight is g = 1 / v, and its effect is its weighted sum less its share g * T / W of
   the weighted total. With v = 2, 4 and one row each, y = 8, 4, the sums are 4 and 1, T = 5 and W
   = 0.75, so the second effect is 1 - 1.667 = -0.667 and the first 0.667. */
void f_UAnovabmean_col(double *Y, int *nrows, int *ncols, int *codes, int *ngroups, double *v,
                       double *eff) {
    int n = *nrows, p = *ncols, K = *ngroups;
    double W = 0.0;
    double *g = (double *)R_alloc(K, sizeof(double));
    for (int k = 0; k < K; k++) {
        g[k] = grecip0(v[k]);
        W += g[k];
    }
    for (int j = 0; j < p; j++) {
        const double *y = Y + (R_xlen_t)j * n;
        double *m = eff + (R_xlen_t)j * K, T = 0.0, A = 0.0;
        for (int k = 0; k < K; k++) m[k] = 0.0;
        for (int i = 0; i < n; i++) {
            double t = g[codes[i] - 1] * y[i];
            m[codes[i] - 1] += t;
            T += t;
        }
        for (int k = 1; k < K; k++) {
            /* The test on v avoids 1 / 0. It also keeps W = 0 from being used as a divisor when
               every v is zero. */
            double share = v[k] == 0.0 ? 0.0 : ((1.0 / v[k]) * T) / W;
            m[k] = m[k] - share;
            A += m[k];
        }
        m[0] = -A;
    }
}

void f_UAnovabmean_row(double *Y, int *nrows, int *ncols, int *codes, int *ngroups, double *v,
                       double *eff) {
    int n = *nrows, p = *ncols, K = *ngroups;
    double W = 0.0;
    double *g = (double *)R_alloc(K, sizeof(double));
    double *T = (double *)R_alloc(p, sizeof(double));
    for (int k = 0; k < K; k++) {
        g[k] = grecip0(v[k]);
        W += g[k];
    }
    for (int j = 0; j < p; j++) T[j] = 0.0;
    for (R_xlen_t c = 0; c < (R_xlen_t)K * p; c++) eff[c] = 0.0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++) {
            double t = g[codes[i] - 1] * Y[i + (R_xlen_t)j * n];
            eff[codes[i] - 1 + (R_xlen_t)j * K] += t;
            T[j] += t;
        }
    /* T[j] and the column's sums are complete only after the whole row pass, so the shares are
       taken here, in the same order of operations as the column version. */
    for (int j = 0; j < p; j++) {
        double *m = eff + (R_xlen_t)j * K, A = 0.0;
        for (int k = 1; k < K; k++) {
            double share = v[k] == 0.0 ? 0.0 : ((1.0 / v[k]) * T[j]) / W;
            m[k] = m[k] - share;
            A += m[k];
        }
        m[0] = -A;
    }
}

/* Bresid: column by column (.Call), and row by row */
SEXP f_Bresid_col(SEXP Y, SEXP B, SEXP codes) {
    /* G, the row count of B, is the stride between its columns, so B needs at least p columns and
       a row for every code in use. */
    int n = nrows(Y), p = ncols(Y), G = nrows(B);
    const double *y = REAL(Y), *b = REAL(B);
    const int *g = INTEGER(codes);
    SEXP res = PROTECT(allocMatrix(REALSXP, n, p));
    double *r = REAL(res);
    for (int j = 0; j < p; j++)
        for (int i = 0; i < n; i++)
            r[i + (R_xlen_t)j * n] = y[i + (R_xlen_t)j * n] - b[g[i] - 1 + (R_xlen_t)j * G];
    UNPROTECT(1);
    return res;
}

SEXP f_Bresid_row(SEXP Y, SEXP B, SEXP codes) {
    int n = nrows(Y), p = ncols(Y), G = nrows(B);
    const double *y = REAL(Y), *b = REAL(B);
    const int *g = INTEGER(codes);
    SEXP res = PROTECT(allocMatrix(REALSXP, n, p));
    double *r = REAL(res);
    /* No cell accumulates anything, so the loop order changes only the memory access pattern, not
       the values. */
    for (int i = 0; i < n; i++)
        for (int j = 0; j < p; j++)
            r[i + (R_xlen_t)j * n] = y[i + (R_xlen_t)j * n] - b[g[i] - 1 + (R_xlen_t)j * G];
    UNPROTECT(1);
    return res;
}

/* ------------------------------------------------------------ robust */

void f_Huber(double *r, double *w, int *n, double *s, double *k) {
    int m = *n;
    double b = *s * *k;
    /* Beyond the cutoff b = s * k the weight falls as k over the scaled residual: with s = 2 and k
       = 1.5, r = 6 gives 1.5 / 3 = 0.5, and r = 2 gives 1. If s is 0, a zero residual gets 1 and
       any other gets 0. A NaN residual fails the comparison and gets 1. */
    for (int i = 0; i < m; i++) w[i] = fabs(r[i]) > b ? *k / fabs(r[i] / *s) : 1.0;
}

SEXP f_HuberWeight(SEXP x) {
    int n = LENGTH(x);
    const double *px = REAL(x);
    SEXP res = PROTECT(allocVector(REALSXP, n));
    double *r = REAL(res);
    /* x must already be scaled, as no scale is passed: 5 gives 0.5, and anything within 2.5 either
       way gives 1. */
    for (int i = 0; i < n; i++) r[i] = fabs(px[i]) > 2.5 ? 2.5 / fabs(px[i]) : 1.0;
    UNPROTECT(1);
    return res;
}

SEXP f_TukeyWeight(SEXP r, SEXP s, SEXP c) {
    int n = LENGTH(r);
    const double *pr = REAL(r);
    double b = REAL(s)[0] * REAL(c)[0];
    SEXP res = PROTECT(allocVector(REALSXP, n));
    double *o = REAL(res);
    for (int i = 0; i < n; i++) {
        /* The strict comparison sends a residual exactly at the cutoff, or a NaN, to weight 0, and
           with b = 0 the division is never reached. For b = 4 and r = 2, u is 0.5, t is 0.75 and
           the weight 0.5625. */
        if (b > fabs(pr[i])) {
            double u = pr[i] / b, t = 1.0 - u * u;
            o[i] = t * t;
        } else {
            o[i] = 0.0;
        }
    }
    UNPROTECT(1);
    return res;
}

SEXP f_Robustobj(SEXP r, SEXP s, SEXP c, SEXP method) {
    int n = LENGTH(r), m = INTEGER(method)[0];
    const double *pr = REAL(r);
    double sc = REAL(s)[0], cc = REAL(c)[0], b = sc * cc, R = 0.0;
    if (m == 1) {
        for (int i = 0; i < n; i++) {
            /* Quadratic inside the cutoff and linear outside, with both pieces meeting at b: for
               sc = 1 and cc = 2, a residual of 1 adds 0.5, 2 adds 2 and 3 adds 4. */
            double x = pr[i] / sc;
            R += fabs(pr[i]) > b ? cc * fabs(x) - (cc * cc) * 0.5 : (x * x) * 0.5;
        }
    } else if (m == 2) {
        for (int i = 0; i < n; i++) {
            if (fabs(pr[i]) > b) {
                R += 1.0;
            } else {
                double u = pr[i] / (cc * sc), t = 1.0 - u * u;
                R += pow(1.0 - t * t, 3);
            }
        }
    }
    /* The result is the root of the sum. A method other than 1 or 2 leaves R at 0 and so returns
       0. */
    return ScalarReal(sqrt(R));
}

/* ------------------------------------------------ score and Hessian */

SEXP f_score(SEXP X, SEXP w, SEXP r) {
    /* n comes from r and also serves as the column stride of X, so X must have exactly as many
       rows as r has elements. */
    int n = LENGTH(r), p = ncols(X);
    const double *x = REAL(X), *pw = REAL(w), *pr = REAL(r);
    SEXP res = PROTECT(allocVector(REALSXP, p));
    double *s = REAL(res);
    for (int j = 0; j < p; j++) {
        const double *xj = x + (R_xlen_t)j * n;
        double acc = 0.0;
        /* xj[k] is subtracted within each row's term, not as a column sum afterwards, which would
           round differently. For r = 2, x = 3 and w = 0.5 the term is 4 * 3 * 0.5 - 3 = 3. */
        for (int k = 0; k < n; k++) acc += ((pr[k] * pr[k]) * xj[k]) * pw[k] - xj[k];
        s[j] = acc;
    }
    UNPROTECT(1);
    return res;
}

/* one accumulator per cell, cell by cell, rows ascending */
SEXP f_Hessian(SEXP X, SEXP w, SEXP r) {
    int n = LENGTH(r), p = ncols(X);
    const double *x = REAL(X), *pw = REAL(w), *pr = REAL(r);
    SEXP res = PROTECT(allocMatrix(REALSXP, p, p));
    double *H = REAL(res);
    for (int i = 0; i < p; i++) {
        const double *xi = x + (R_xlen_t)i * n;
        /* The matrix is symmetric, so only cells with row l up to column i are summed: 6 of 9 for
           p = 3. */
        for (int l = 0; l <= i; l++) {
            const double *xl = x + (R_xlen_t)l * n;
            double acc = 0.0;
            for (int k = 0; k < n; k++) acc += (((pr[k] * pr[k]) * pw[k]) * xi[k]) * xl[k];
            H[l + i * p] = acc;
        }
    }
    /* Copies the upper triangle to the lower. It must run after the sums, since allocMatrix leaves
       the lower cells unset. */
    for (int c = 0; c + 1 < p; c++)
        for (int m = c + 1; m < p; m++) H[m + c * p] = H[c + m * p];
    UNPROTECT(1);
    return res;
}

/* Gives psi and its derivative at z. Method 1 clamps z to -2.5..2.5, with slope 0 outside; method
   2 is smooth within -6..6 and zero beyond; any other method gives zeros. */
static void rpsi(double z, int method, double *psi, double *dpsi) {
    if (method == 1) {
        *psi = -2.5 > z ? -2.5 : (z > 2.5 ? 2.5 : z);
        *dpsi = fabs(z) > 2.5 ? 0.0 : 1.0;
    } else if (method == 2 && !(z > 6.0 || z < -6.0)) {
        /* For z = 3, t is 0.5 and u 0.75, so psi is 1.6875 and the slope -0.1875. The negated
           range test above lets a NaN z in here, so it stays NaN instead of turning into 0. */
        double t = z / 6.0, u = 1.0 - t * t;
        *psi = z * (u * u);
        *dpsi = (1.0 - 6.0 * (t * t)) + 5.0 * pow(t, 4);
    } else {
        *psi = 0.0;
        *dpsi = 0.0;
    }
}

SEXP f_HessianR(SEXP X, SEXP w, SEXP r, SEXP method) {
    int n = LENGTH(r), p = ncols(X), m = INTEGER(method)[0];
    const double *x = REAL(X), *pw = REAL(w), *pr = REAL(r);
    SEXP res = PROTECT(allocMatrix(REALSXP, p, p));
    double *H = REAL(res);
    for (int i = 0; i < p; i++) {
        const double *xi = x + (R_xlen_t)i * n;
        for (int l = 0; l <= i; l++) {
            const double *xl = x + (R_xlen_t)l * n;
            double acc = 0.0;
            for (int k = 0; k < n; k++) {
                double z = pr[k] * sqrt(pw[k]), psi, dpsi;
                rpsi(z, m, &psi, &dpsi);
                /* Adds the slope term and the psi term of one row. Under method 1 with both x
                   values 1, z = 2 gives 4 + 4 = 8, while z = 3 has slope 0 and gives 3 * 2.5 =
                   7.5. */
                acc += ((((z * z) * xi[k]) * xl[k]) * dpsi) + (((z * xi[k]) * xl[k]) * psi);
            }
            H[l + i * p] = acc;
        }
    }
    /* Mirrors the triangle as f_Hessian does; the index is mm because m already holds the method. */
    for (int c = 0; c + 1 < p; c++)
        for (int mm = c + 1; mm < p; mm++) H[mm + c * p] = H[c + mm * p];
    UNPROTECT(1);
    return res;
}
