# The one-pass many-response fit (many_core(): summaries and statistics of
# each piece of features in one native call) against the route it replaced
# (oneway_core() + oneway_inference(): all the summaries, then all the
# statistics) and collapse's fmean + fvar, at 20,000 x 60, K = 4, timed in
# turn in one process; medians in ms.
# Usage: R CMD INSTALL . && Rscript bench/bench-many-route.R [threads, e.g. 1,8,15] [reps]
a <- commandArgs(TRUE)
suppressMessages({library(vekra); library(collapse)})
set.seed(60); g <- factor(rep(1:4, each = 15)); expr <- matrix(rnorm(20000*60), 20000, 60); Yc <- t(expr); G <- GRP(g)
ns <- asNamespace("vekra"); codes <- as.integer(g); sizes <- tabulate(codes, 4)
counts <- if (length(a) >= 1L) as.integer(strsplit(a[1], ",")[[1]]) else c(1L, 8L, 15L)
reps <- if (length(a) >= 2L) as.integer(a[2]) else 41L
args <- list(codes = codes, K = 4L, sizes = sizes, variance = "reml", robust = "none", k = 1.5, ctl = list(tol=1e-10, maxit=200L), rows = TRUE)
argc <- args; argc$rows <- FALSE
fs <- list(two_step_rows = function() ns$oneway_inference(do.call(ns$oneway_core, c(list(expr), args)), sizes, "equal"),
  one_pass_rows = function() ns$many_core(expr, args, "equal"),
  two_step_cols = function() ns$oneway_inference(do.call(ns$oneway_core, c(list(Yc), argc)), sizes, "equal"),
  one_pass_cols = function() ns$many_core(Yc, argc, "equal"),
  collapse = function() { fmean(Yc, G); fvar(Yc, G) })
for (th in counts) {
  vekra_threads(th)
  for (f in fs) f()
  t <- matrix(NA, reps, length(fs), dimnames = list(NULL, names(fs)))
  for (r in 1:reps) for (i in seq_along(fs)) { t0 <- bench::hires_time(); fs[[i]](); t[r, i] <- bench::hires_time() - t0 }
  m <- apply(t, 2, median) * 1000
  cat(sprintf("%d thread(s), ms: %s; load %s\n", th, paste(sprintf("%s %.2f", names(m), m), collapse = ", "),
              readLines("/proc/loadavg")))
}
