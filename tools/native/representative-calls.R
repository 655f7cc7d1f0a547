# One representative call of every entry point (and of four routines whose
# checks fail after the result exists), shared by tools/native/gctorture.R and the
# quick mode of tools/native/valgrind-tests.sh. Defines `calls` and `failing`, two
# named lists of quoted calls; needs the package attached.
set.seed(42)
# more than 16 doubles per result and scratch vector: R allocates those with
# malloc and frees them when collected, so a use after an unprotected
# collection reads released (and soon reused) memory
n <- 300L; K <- 40L; p <- 3L
y <- rnorm(n); w <- rexp(n) + 0.1
codes <- sample.int(K, n, replace = TRUE)
seqcodes <- seq_len(n)            # ALTREP compact sequence: INTEGER() allocates
X <- matrix(rnorm(n * p), n, p)
Y <- matrix(rnorm(n * p), n, p)
B <- matrix(rnorm(K * p), K, p)
v <- rexp(K) + 0.1
m <- K - 1L; q <- 2L
P <- matrix(rnorm(m * q), m, q); Q <- rnorm(m * q)
KL <- 4200L; yL <- rnorm(3000); codesL <- sample.int(KL, 3000, replace = TRUE)
vL <- rexp(KL) + 0.1
XL <- matrix(rnorm(1200 * 40), 1200, 40); wL <- rexp(1200); rL <- rnorm(1200) * 3
C <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "vekra")
Call <- function(name, ...) .Call(name, ..., PACKAGE = "vekra")
calls <- list(
  ymean = quote(C("ymean", y, K, codes, n, tabulate(codes, K), double(K))),
  ymean1 = quote(C("ymean1", y, K, codes, n, tabulate(codes, K), double(K), double(n))),
  Huber = quote(C("Huber", y, double(n), n, 1, 1.345)),
  bmean = quote(C("bmean", Y, n, p, codes, tabulate(codes, K), K, double(K * p), double(n * p))),
  Wbmean = quote(C("Wbmean", Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))),
  Anovabmean = quote(C("Anovabmean", Y, n, p, codes, K, 12L, double(K * p), double(n * p))),
  UAnovabmean = quote(C("UAnovabmean", Y, n, p, codes, K, v, double(K * p))),
  sumweight = quote(Call("sumweight", w, codes, K)),
  sumweight_altrep = quote(Call("sumweight", w, seqcodes, n)),
  w2 = quote(Call("w2", y, codes, K)),
  Wymean = quote(Call("Wymean", y, codes, K, v)),
  Yresid = quote(Call("Yresid", y, v, codes)),
  resid = quote(Call("resid", y, codes, v)),
  fittedvalue = quote(Call("fittedvalue", y, v, codes)),
  Wyresid = quote(Call("Wyresid", y, codes, K, w)),
  Wyresid_altrep = quote(Call("Wyresid", y, seqcodes, n, w)),
  Anovamean = quote(Call("Anovamean", y, codes, K, 12L)),
  UAnovamean = quote(Call("UAnovamean", y, v, K, codes)),
  Bresid = quote(Call("Bresid", Y, B, codes)),
  HuberWeight = quote(Call("HuberWeight", y * 3)),
  TukeyWeight = quote(Call("TukeyWeight", y, 1, 4.685)),
  Huberscale = quote(Call("Huberscale", y, p, 1, 1.5)),
  Tukeyscale = quote(Call("Tukeyscale", y, p, 1, 1.548)),
  Robustobj = quote(Call("Robustobj", y, 1, 1.5, 2L)),
  Robustvar = quote(Call("Robustvar", y, p, 1.5, 1, 1L)),
  score = quote(Call("score", X, w, y)),
  Hessian = quote(Call("Hessian", X, w, y)),
  scoreR = quote(Call("scoreR", X, w, y, 2L)),
  HessianR = quote(Call("HessianR", X, w, y, 1L)),
  betavar = quote(Call("betavar", P, Q, v, K)),
  Rbetavar = quote(Call("Rbetavar", P, Q, v[1:m])),
  TSbetavar = quote(Call("TSbetavar", P, Q, v, K)),
  # past the kernels' stack tables (1024 and 4096 groups) and row blocks
  Wymean_manygroups = quote(Call("Wymean", yL, codesL, KL, vL)),
  UAnovamean_manygroups = quote(Call("UAnovamean", yL, vL, KL, codesL)),
  betavar_manygroups = quote(Call("betavar", matrix(1, 1, 1), 2, vL, KL)),
  HessianR_blocks = quote(Call("HessianR", XL, wL, rL, 2L)),
  scoreR_blocks = quote(Call("scoreR", XL, wL, rL, 1L))
)
# checks that fail after the result (and, for Wyresid, the scratch) exist
failing <- list(
  sumweight_badcode = quote(Call("sumweight", w, replace(codes, n, K + 1L), K)),
  Wyresid_badcode = quote(Call("Wyresid", y, replace(codes, n, NA), K, w)),
  Bresid_badcode = quote(Call("Bresid", Y, B, replace(codes, 7, 0L))),
  Anovabmean_badcode = quote(C("Anovabmean", Y, n, p, replace(codes, 3, -1L), K, 12L, double(K * p), double(n * p)))
)
