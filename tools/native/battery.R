# Calls every entry point on seeded random inputs (signed zeros, NaN, Inf and
# ties included) and prints one MD5 of all the result bytes. Two builds of the
# library give the same line exactly when they agree bit for bit, counting
# every NaN as one value: the sign and payload of a NaN depend on which
# operand the compiler puts first when both are NaN, and IEEE arithmetic
# leaves them open.
# Usage: Rscript tools/native/battery.R [library path]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(vekra)
C <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "vekra")
Call <- function(name, ...) .Call(name, ..., PACKAGE = "vekra")
set.seed(20261222)
special <- c(0, 1 / -Inf, NaN, Inf, -Inf, 2.5, -2.5, 6, 1e-310)
draw <- function(n) {
  x <- rnorm(n) * 10^sample(-4:4, n, TRUE)
  x[sample(n, n %/% 20)] <- sample(special, n %/% 20, TRUE)
  x
}
results <- list()
for (rep in 1:20) {
  n <- sample(c(0, 1, 7, 100, 1000), 1)
  # a few cases with more groups than the kernels tabulate on the stack
  K <- if (rep == 20) 5000L else if (rep %% 5 == 0) sample(1020:1500, 1) else sample(1:12, 1)
  p <- sample(0:6, 1)
  y <- draw(n); w <- abs(draw(n)); g <- sample.int(K, n, TRUE)
  v <- abs(draw(K)); sizes <- tabulate(g, K)
  Y <- matrix(draw(n * p), n, p)
  s <- abs(rnorm(1)) + 0.5; k <- 1 + abs(rnorm(1))
  X <- matrix(draw(n * 3), n, 3)
  m <- K - 1L; q <- sample(0:3, 1)
  P <- matrix(draw(m * q), m, q); Q <- draw(m * q)
  out <- list(
    C("ymean", y, K, g, n, sizes, double(K))[[6]],
    C("ymean1", y, K, g, n, sizes, double(K), double(n))[6:7],
    Call("sumweight", w, g, K), Call("w2", y, g, K), Call("Wymean", y, g, K, v),
    Call("Yresid", y, v, g), Call("resid", y, g, v), Call("fittedvalue", y, v, g),
    Call("Wyresid", y, g, K, w),
    Call("Anovamean", y, g, K, 3L), Call("UAnovamean", y, v, K, g),
    C("bmean", Y, n, p, g, sizes, K, double(K * p), double(n * p))[7:8],
    C("Wbmean", Y, n, p, g, w, K, double(K), double(K * p), double(n * p))[7:9],
    Call("Bresid", Y, matrix(draw(K * p), K, p), g),
    C("Anovabmean", Y, n, p, g, K, 3L, double(K * p), double(n * p))[7:8],
    C("UAnovabmean", Y, n, p, g, K, v, double(K * p))[[7]],
    C("Huber", y, double(n), n, s, k)[[2]],
    Call("HuberWeight", y), Call("TukeyWeight", y, s, 4.685),
    Call("Huberscale", y, 1L, s, k), Call("Tukeyscale", y, 1L, s, 1.547645),
    Call("Robustobj", y, s, k, 1L), Call("Robustobj", y, s, k, 2L),
    Call("Robustvar", y, 1L, k, s, 1L), Call("Robustvar", y, 1L, 4.685, s, 2L),
    Call("score", X, w, y), Call("Hessian", X, w, y),
    Call("scoreR", X, w, y, 1L), Call("HessianR", X, w, y, 2L),
    Call("betavar", P, Q, v, K), Call("Rbetavar", P, Q, v),
    if (K >= 2) Call("TSbetavar", P, Q, v, K)
  )
  results[[rep]] <- out
}
canonical <- function(x) {
  if (is.list(x)) return(lapply(x, canonical))
  if (is.double(x)) x[is.na(x)] <- NaN
  x
}
bytes <- serialize(canonical(results), NULL, xdr = TRUE)
file <- tempfile()
writeBin(bytes, file)
cat(unname(tools::md5sum(file)), "\n")
