# Many-response one-way fits and block means against collapse, measured in
# one run. Prints a markdown table of medians and ratios.
# Usage: R CMD INSTALL . && Rscript bench/bench-many.R [threads]
suppressMessages({library(vekra); library(collapse)})
if (length(a <- commandArgs(TRUE)) && exists("vekra_threads")) vekra_threads(as.integer(a[1]))
median_time <- function(f, reps = 11L) {
  f()
  median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    t0 <- bench::hires_time()
    f()
    bench::hires_time() - t0
  }, 0))
}
peak_mb <- function(f) {
  gc(reset = TRUE)
  before <- sum(gc()[, "max used"] * c(56, 8)) / 2^20   # Ncells ~ 56 bytes, Vcells 8
  f()
  sum(gc()[, "max used"] * c(56, 8)) / 2^20 - before
}
set.seed(60)
rows <- list()
add <- function(what, ours, peer, peer_name, mem_ours = NA, mem_in = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, vekra_s = ours, peer = peer_name,
                                           peer_s = peer, ratio = ours / peer,
                                           memory_over_input = mem_ours / mem_in)
}
# 20,000 features x 60 samples in 4 groups
g <- factor(rep(1:4, each = 15))
expr <- matrix(rnorm(20000 * 60), 20000, 60)
Yc <- t(expr)
G <- GRP(g)
in_mb <- as.numeric(object.size(expr)) / 2^20
t_rows <- median_time(function() fit_group_effects(expr, g, features = "rows"))
t_cols <- median_time(function() fit_group_effects(Yc, g))
t_col <- median_time(function() { fmean(Yc, G); fvar(Yc, G) })
add("REML fit + Welch, 20000 x 60, features in rows", t_rows, t_col, "fmean + fvar",
    peak_mb(function() fit_group_effects(expr, g, features = "rows")), in_mb)
add("REML fit + Welch, 20000 x 60, features in columns", t_cols, t_col, "fmean + fvar",
    peak_mb(function() fit_group_effects(Yc, g)), in_mb)
add("block_means(residuals = FALSE), 20000 x 60",
    median_time(function() block_means(Yc, g, residuals = FALSE)),
    median_time(function() fmean(Yc, G)), "fmean")
for (n in c(2e5, 1e6)) {
  Y <- matrix(rnorm(n * 100), n, 100)
  gg <- sample.int(1000, n, TRUE)
  GG <- GRP(gg)
  add(sprintf("block_means(residuals = FALSE), %g x 100, K = 1000", n),
      median_time(function() block_means(Y, gg, ngroups = 1000L, residuals = FALSE), 3L),
      median_time(function() fmean(Y, GG), 3L), "fmean")
}
out <- do.call(rbind, rows)
cat("| what | vekra (s) | peer | peer (s) | ratio | peak memory / input |\n|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(out))) with(out[i, ], cat(sprintf("| %s | %.4f | %s | %.4f | %.2f | %s |\n",
  what, vekra_s, peer, peer_s, ratio, if (is.na(memory_over_input)) "" else sprintf("%.2f", memory_over_input))))
