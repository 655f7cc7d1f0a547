# The one-response fit_group_effects(y, g) against its peers, in one run:
# at K = 10 groups of 5 against oneway.test(y ~ g) (Welch's test alone), and
# at K = 10^5 groups of 10 against the same statistics computed with
# collapse (GRP, fmean, fvar and Welch's test written over them, one
# thread). The calls of one size are timed in interleaved rounds (each round
# runs every call once, as a batch of about 20 ms, in an order drawn afresh
# for every round, after a minor collection); the medians over the rounds and
# their ratios are printed. Peak memory is the growth of R's heap at its
# highest during one call (gc()'s "max used" after a reset, less what was in
# use before), against the size of the input y and g.
# Run from the repository root after installing:
#   Rscript bench/bench-one-response.R [rounds]
suppressPackageStartupMessages({
  library(vekra)
  library(collapse)
})
set_collapse <- get0("set_collapse", asNamespace("collapse"))
if (!is.null(set_collapse)) set_collapse(nthreads = 1L)
rounds <- as.integer(commandArgs(TRUE)[1L])
if (is.na(rounds)) rounds <- 15L
now <- bench::hires_time

time_rounds <- function(calls, rounds, target = 0.02) {
  # batch sizes from a few warm calls of each
  batch <- vapply(calls, function(f) {
    f(); f()
    t0 <- now(); f(); f(); f(); one <- (now() - t0) / 3
    max(1L, as.integer(target / max(one, 1e-7)))
  }, 1L)
  t <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) {
    for (i in sample.int(length(calls))) {
      f <- calls[[i]]
      gc(FALSE, full = FALSE)
      t0 <- now()
      for (b in seq_len(batch[[i]])) f()
      t[r, i] <- (now() - t0) / batch[[i]]
    }
  }
  apply(t, 2L, stats::median)
}

peak_mb <- function(f) {
  gc(FALSE)
  before <- sum(gc(FALSE, reset = TRUE)[, 2L])
  value <- f()
  sum(gc(FALSE)[, 6L]) - before
}

# Welch's test from collapse's grouped means and variances.
collapse_welch <- function(y, g) {
  G <- GRP(g)
  m <- fmean(y, G, use.g.names = FALSE)
  v <- fvar(y, G, use.g.names = FALSE)
  n <- G$group.sizes
  K <- length(n)
  w <- n / v
  W <- sum(w)
  centre <- sum(w * m) / W
  lambda <- sum((1 - w / W)^2 / (n - 1))
  F <- sum(w * (m - centre)^2) / (K - 1) / (1 + 2 * (K - 2) * lambda / (K^2 - 1))
  list(means = m, variances = v, F = F, df2 = (K^2 - 1) / (3 * lambda))
}

cat(sprintf("R %s, %d cores; load: %s\n", getRversion(), parallel::detectCores(),
            trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
set.seed(1)
K <- 10L
g <- sample(rep(seq_len(K), each = 5L))
y <- rnorm(length(g), g / 3, 1 + g %% 3)
d <- data.frame(y = y, g = factor(g))
small <- time_rounds(list(fit = function() fit_group_effects(y, g),
                          fit_factor = function() fit_group_effects(y, d$g),
                          oneway.test = function() stats::oneway.test(y ~ g, d)), rounds)
cat(sprintf("\nK = %d, N = %d (median of %d rounds, microseconds)\n", K, length(y), rounds))
print(round(small * 1e6, 1))
cat(sprintf("fit / oneway.test: %.2f (codes), %.2f (factor)\n",
            small[["fit"]] / small[["oneway.test"]], small[["fit_factor"]] / small[["oneway.test"]]))

K <- 100000L
codes <- sample(rep_len(seq_len(K), 10L * K))
y <- rnorm(length(codes), codes %% 7, 1 + codes %% 3)
gf <- factor(codes)
stopifnot(all.equal(unname(fit_group_effects(y, gf)$means), collapse_welch(y, gf)$means))
big <- time_rounds(list(fit_factor = function() fit_group_effects(y, gf),
                        collapse_factor = function() collapse_welch(y, gf),
                        fit_codes = function() fit_group_effects(y, codes),
                        collapse_codes = function() collapse_welch(y, codes)), max(5L, rounds %/% 3L))
cat(sprintf("\nK = %d, N = %d (median of %d rounds, milliseconds)\n", K, length(y), max(5L, rounds %/% 3L)))
print(round(big * 1e3, 1))
cat(sprintf("fit / collapse: %.2f (factor), %.2f (integer codes)\n",
            big[["fit_factor"]] / big[["collapse_factor"]], big[["fit_codes"]] / big[["collapse_codes"]]))
for (form in c("factor", "codes")) {
  grp <- if (form == "factor") gf else codes
  input <- as.numeric(utils::object.size(y) + utils::object.size(grp)) / 2^20
  fit_mb <- peak_mb(function() fit_group_effects(y, grp))
  col_mb <- peak_mb(function() collapse_welch(y, grp))
  cat(sprintf("peak memory, groups as %s: input %.1f MB; fit %.1f MB (%.2fx the input), collapse %.1f MB (%.2fx)\n",
              form, input, fit_mb, fit_mb / input, col_mb, col_mb / input))
}
