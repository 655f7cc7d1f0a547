# Many-response one-way fits against collapse and limma, measured in one run
# with the candidates interleaved (every repetition times each of them in
# turn, so that a change in the machine's load reaches all alike). Prints a
# markdown table of medians and ratios, the fit's speed-up at `threads`
# threads over one, and peak memory over the input.
# Usage: R CMD INSTALL . && Rscript bench/bench-many.R [threads, e.g. 4,8,15] [reps]
suppressMessages({library(vekra); library(collapse); library(limma)})
a <- commandArgs(TRUE)
# thread counts to compare with one, e.g. "4,8,15"
counts <- if (length(a) >= 1L) as.integer(strsplit(a[1], ",")[[1]]) else 15L
threads <- max(counts)
reps <- if (length(a) >= 2L) as.integer(a[2]) else 21L

# Median seconds of each function, the functions timed in turn at every
# repetition. Each timed call follows an untimed call of the same function:
# libgomp ends the threads a smaller region leaves over and starts them again
# for a larger one (9 ms here for the 7 threads from 8 to 15), so a call at
# 15 threads right after one at 8 would time that, not the fit of a session
# that runs at 15.
interleaved <- function(fs, reps) {
  for (f in fs) f()
  t <- matrix(NA_real_, reps, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(reps)) {
    for (i in seq_along(fs)) {
      fs[[i]]()
      t0 <- bench::hires_time()
      fs[[i]]()
      t[r, i] <- bench::hires_time() - t0
    }
  }
  apply(t, 2L, stats::median)
}
# Peak R heap (MB) allocated by f() above what was in use before it.
peak_mb <- function(f) {
  gc(reset = TRUE)
  before <- sum(gc()[, "max used"] * c(56, 8)) / 2^20   # Ncells ~ 56 bytes, Vcells 8
  r <- f()
  list(peak = sum(gc()[, "max used"] * c(56, 8)) / 2^20 - before,
       result = as.numeric(object.size(r)) / 2^20)
}

set.seed(60)
g <- factor(rep(1:4, each = 15))
expr <- matrix(rnorm(20000 * 60), 20000, 60)   # features in rows
Yc <- t(expr)                                  # features in columns
G <- GRP(g)
design <- model.matrix(~ g)
in_mb <- as.numeric(object.size(expr)) / 2^20

fit_rows <- function() fit_group_effects(expr, g, features = "rows")
fit_cols <- function() fit_group_effects(Yc, g)
one <- function(f) { force(f); function() { old <- vekra_threads(1L); on.exit(vekra_threads(old)); f() } }
at <- function(n, f) { force(n); force(f); function() { old <- vekra_threads(n); on.exit(vekra_threads(old)); f() } }
fs <- list(rows_1 = one(fit_rows), cols_1 = one(fit_cols),
           collapse = function() { fmean(Yc, G); fvar(Yc, G) },
           limma = function() eBayes(lmFit(expr, design)))
for (n in counts) {
  fs[[sprintf("rows_%d", n)]] <- at(n, fit_rows)
  fs[[sprintf("cols_%d", n)]] <- at(n, fit_cols)
}
t <- interleaved(fs, reps)

cat(sprintf("20,000 x 60, K = 4; %d repetitions interleaved; median seconds\n\n", reps))
cat("| what | vekra (s) | peer | peer (s) | ratio |\n|---|---|---|---|---|\n")
row <- function(what, ours, peer_name, peer) {
  cat(sprintf("| %s | %.4f | %s | %.4f | %.2f |\n", what, ours, peer_name, peer, ours / peer))
}
row("fit, features in rows, 1 thread", t[["rows_1"]], "collapse fmean + fvar", t[["collapse"]])
row("fit, features in columns, 1 thread", t[["cols_1"]], "collapse fmean + fvar", t[["collapse"]])
row("fit, features in rows, 1 thread", t[["rows_1"]], "limma lmFit + eBayes", t[["limma"]])
row("fit, features in columns, 1 thread", t[["cols_1"]], "limma lmFit + eBayes", t[["limma"]])
for (n in counts) {
  cat(sprintf("\nSpeed-up at %d threads (time at 1 thread over time at %d): features in rows %.2f (%.4f s), in columns %.2f (%.4f s)",
              n, n, t[["rows_1"]] / t[[sprintf("rows_%d", n)]], t[[sprintf("rows_%d", n)]],
              t[["cols_1"]] / t[[sprintf("cols_%d", n)]], t[[sprintf("cols_%d", n)]]))
}
cat("\n")
# Welch's p-values: the fit takes them from its native F tail on its
# threads; pf() over the same F and df2, for comparison
fit <- one(fit_rows)()
tp <- interleaved(list(pf = function() stats::pf(fit$F, fit$df1, fit$df2, lower.tail = FALSE),
                       tail = one(function() vekra:::f_upper_tail(fit$F, fit$df1, fit$df2))), reps)
cat(sprintf("Welch's p-values of the 20,000 features: the fit's F tail %.4f s on one thread (%.0f %% of the fit), pf() %.4f s\n",
            tp[["tail"]], 100 * tp[["tail"]] / t[["rows_1"]], tp[["pf"]]))
cat(sprintf("Load average while measuring: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

cat("\nPeak R heap over the input (", sprintf("%.1f MB", in_mb), "), and the results' size\n\n", sep = "")
cat("| what | peak / input | results / input | (peak - results) / input |\n|---|---|---|---|\n")
for (m in list(list("fit, features in rows", fit_rows), list("fit, features in columns", fit_cols),
               list("limma lmFit + eBayes", function() eBayes(lmFit(expr, design))),
               list("collapse fmean + fvar", function() list(fmean(Yc, G), fvar(Yc, G))))) {
  p <- peak_mb(m[[2]])
  cat(sprintf("| %s | %.2f | %.2f | %.2f |\n", m[[1]], p$peak / in_mb, p$result / in_mb,
              (p$peak - p$result) / in_mb))
}

# Block means, against collapse's grouped means
cat("\n| what | vekra (s) | peer | peer (s) | ratio |\n|---|---|---|---|---|\n")
tb <- interleaved(list(ours = function() block_means(Yc, g, residuals = FALSE),
                       peer = function() fmean(Yc, G)), reps)
row("block_means(residuals = FALSE), 20000 x 60", tb[["ours"]], "fmean", tb[["peer"]])
for (n in c(2e5, 1e6)) {
  Y <- matrix(rnorm(n * 100), n, 100)
  gg <- sample.int(1000, n, TRUE)
  GG <- GRP(gg)
  tb <- interleaved(list(ours = function() block_means(Y, gg, ngroups = 1000L, residuals = FALSE),
                         peer = function() fmean(Y, GG)), 3L)
  row(sprintf("block_means(residuals = FALSE), %g x 100, K = 1000", n), tb[["ours"]], "fmean", tb[["peer"]])
}
