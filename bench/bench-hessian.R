# Hessian and HessianR against crossprod(X, a * X) with a = (r*r)*w, at
# n = 1e6 and p = 5, 20, 50. Run from the package root after installing:
#   Rscript bench/bench-hessian.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(vekra)

n <- 1e6
reps <- 5
med <- function(f) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
set.seed(1)
rows <- list()
for (p in c(5L, 20L, 50L)) {
  X <- matrix(rnorm(n * p), n, p)
  w <- rexp(n)
  r <- rnorm(n)
  a <- (r * r) * w
  t_cp <- med(function() crossprod(X, a * X))
  t_h <- med(function() .Call("Hessian", X, w, r, PACKAGE = "vekra"))
  t_hr <- med(function() .Call("HessianR", X, w, r, 2L, PACKAGE = "vekra"))
  rows[[length(rows) + 1]] <- data.frame(
    p = p, crossprod_s = t_cp, Hessian_s = t_h, HessianR_s = t_hr,
    crossprod_over_Hessian = t_cp / t_h, crossprod_over_HessianR = t_cp / t_hr
  )
}
print(do.call(rbind, rows), digits = 3)
