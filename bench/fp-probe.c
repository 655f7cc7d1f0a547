/* A probe of the cores for bench-threads.R: twelve independent chains of
 * two-wide multiply-and-add, as many as keep the multiply and add units of
 * a core busy, so that k processes running it at once show how much
 * floating-point throughput k cores give together (cores that share their
 * units with another's threads, or with another machine's, give less).
 * Built with R CMD SHLIB; never part of the package. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

typedef double pair __attribute__((vector_size(16)));

void fp_probe(int *rounds, double *out) {
    pair a[12];
    const pair m = {1.0000001, 0.9999999}, c = {1e-9, 1e-9};
    for (int i = 0; i < 12; ++i) a[i] = (pair){1.0 + i, 2.0};
    for (long k = 0; k < *rounds; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = a[i] * m + c;
    }
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += a[i][0] + a[i][1];
    *out = s;
}
