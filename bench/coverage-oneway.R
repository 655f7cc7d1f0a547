# Coverage of the one-way fit's 95% intervals and size of its tests of equal
# means, over a grid of designs with means that differ:
#   K = 3, 5, 10 groups; n = 3, 5, 10, 30 observations per group;
#   variances equal (sd 1), unequal in balanced groups (sd 1..4, a variance
#   ratio of 16), and unbalanced groups of n and 2n with sd 4 in the small
#   groups or in the large ones (sd 1 elsewhere);
#   means equal or spread by 1, 2 and 4 (mu_k = spread * (k - 1)).
# For each centre: the coverage of every group's effect (lowest and highest
# over the groups) and of the centre; Games-Howell's simultaneous coverage of
# all pairwise differences (on the first 500 replicates); with equal means, the rejection rate at 5% of
# Welch's, the Alexander-Govern and the parametric bootstrap test. Monte
# Carlo standard errors: sqrt(p (1 - p) / reps), 0.007 at 0.95 and 1000
# replicates. Writes its section of bench/results.md.
# Usage: R CMD INSTALL . && Rscript bench/coverage-oneway.R [replicates] [cores]
library(vekra)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 1000L
cores <- if (length(args) >= 2L) as.integer(args[2]) else max(1L, parallel::detectCores() - 1L)
vekra_threads(1)   # the workers are forked processes
# Games-Howell's intervals need qtukey() for every pair (about 2 ms each):
# its simultaneous coverage is measured on the first replicates only
gh_reps <- min(reps, 500L)

grid <- expand.grid(spread = c(0, 1, 2, 4), pattern = c("equal", "unequal", "small-large", "large-large"),
                    n = c(3, 5, 10, 30), K = c(3, 5, 10), stringsAsFactors = FALSE)

design <- function(cell) {
  K <- cell$K
  n <- cell$n
  sizes <- switch(cell$pattern, equal = , unequal = rep(n, K), rep(c(n, 2 * n), length.out = K))
  sd <- switch(cell$pattern, equal = rep(1, K), unequal = seq(1, 4, length.out = K),
               `small-large` = ifelse(sizes == n, 4, 1), `large-large` = ifelse(sizes == 2 * n, 4, 1))
  list(sizes = sizes, sd = sd, mu = cell$spread * (seq_len(K) - 1))
}

covers <- function(ci, truth) ci[, 1] <= truth & ci[, 2] >= truth

run_cell <- function(i) {
  d <- design(grid[i, ])
  set.seed(1000 + i)
  K <- length(d$sizes)
  g <- factor(rep(seq_len(K), d$sizes))
  w <- d$sizes / d$sd^2
  theta <- sum(w * d$mu) / sum(w)
  truth <- list(equal = c(d$mu - mean(d$mu), mean(d$mu)), precision = c(d$mu - theta, theta))
  Y <- matrix(stats::rnorm(length(g) * reps, d$mu[g], d$sd[g]), length(g))
  # the default centre, every replicate at once (each column is the
  # single-response fit of that column, bit for bit)
  many <- fit_group_effects(Y, g)
  q <- stats::qt(0.975, rbind(many$df, many$grand_df))
  est <- rbind(many$effects, many$grand_mean)
  se <- rbind(many$se, many$grand_se)
  equal <- rowMeans(abs(est - truth$equal) <= q * se)
  # the precision centre and Games-Howell, one replicate at a time
  hits <- vapply(seq_len(reps), function(r) {
    fit <- fit_group_effects(Y[, r], g, center = "precision")
    prec <- covers(confint(fit, parm = c(levels(g), "(grand mean)")), truth$precision)
    gh <- if (r <= gh_reps) {
      pw <- pairwise(fit, adjust = "games-howell")
      pairs <- utils::combn(K, 2L)
      diffs <- d$mu[pairs[1L, ]] - d$mu[pairs[2L, ]]   # a - b, a before b
      all(pw$conf.low <= diffs & pw$conf.high >= diffs)
    } else NA
    c(prec, gh)
  }, numeric(K + 2L))
  precision <- rowMeans(hits[seq_len(K + 1L), , drop = FALSE])
  size <- c(welch = mean(many$p.value < 0.05), ag = NA, boot = NA)
  ns <- asNamespace("vekra")
  if (grid$spread[i] == 0 && exists("alexander_govern_columns", ns)) {
    size["ag"] <- mean(ns$alexander_govern_columns(many$means, many$welch_var, d$sizes)$p.value < 0.05)
    size["boot"] <- mean(ns$bootstrap_means_columns(many$means, many$welch_var, d$sizes, B = 1000L)$p.value < 0.05)
  }
  if (grid$spread[i] != 0) size[] <- NA
  res <- c(equal_min = min(equal[1:K]), equal_max = max(equal[1:K]), equal_centre = equal[K + 1L],
    prec_min = min(precision[1:K]), prec_max = max(precision[1:K]), prec_centre = precision[K + 1L],
    gh = mean(hits[K + 2L, ], na.rm = TRUE), size)
  setNames(unname(res), sub("\\..*", "", names(res)))
}

t0 <- proc.time()[["elapsed"]]
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(grid)), run_cell, mc.cores = cores))
elapsed <- proc.time()[["elapsed"]] - t0
out <- cbind(grid, res)

f3 <- function(x) ifelse(is.na(x), "", sprintf("%.3f", x))
lines <- c(
  sprintf("# Coverage of the one-way fit's 95%% intervals (%d replicates a design, seeded; Monte Carlo SE about %.3f at 0.95, %.3f at 0.05)",
          reps, sqrt(0.95 * 0.05 / reps), sqrt(0.05 * 0.95 / reps)),
  "",
  sprintf("Run by `Rscript bench/coverage-oneway.R %d` in %.0f s. Columns: coverage of the effects (lowest and highest group) and of the centre, for the default centre (mean of the group means) and the precision-weighted one (below 30 per group: generalized pivotal quantities for the effects, bootstrap-t for the centre); Games-Howell's simultaneous coverage of all pairs (first %d replicates); with equal means, the size at 5%% of Welch's, the Alexander-Govern and the parametric bootstrap test.", reps, elapsed, gh_reps),
  "",
  "## Ranges by group size (over every K, variance pattern and spread)",
  "",
  "| n | equal: effects | equal: centre | precision: effects | precision: centre | Games-Howell | Welch size | AG size | bootstrap size |",
  "|---|---|---|---|---|---|---|---|---|")
for (n in unique(out$n)) {
  o <- out[out$n == n, ]
  rng <- function(a, b = a) if (all(is.na(o[[a]]))) "" else sprintf("%s-%s", f3(min(o[[a]], na.rm = TRUE)), f3(max(o[[b]], na.rm = TRUE)))
  lines <- c(lines, sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |", n, rng("equal_min", "equal_max"),
                            rng("equal_centre"), rng("prec_min", "prec_max"), rng("prec_centre"), rng("gh"),
                            rng("welch"), rng("ag"), rng("boot")))
}
lines <- c(lines, "", "## Every design", "",
           "| K | n | variances | spread | equal: effects | equal: centre | precision: effects | precision: centre | Games-Howell | Welch | AG | bootstrap |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|")
for (i in seq_len(nrow(out))) {
  o <- out[i, ]
  lines <- c(lines, sprintf("| %d | %d | %s | %g | %s-%s | %s | %s-%s | %s | %s | %s | %s | %s |", o$K, o$n, o$pattern,
                            o$spread, f3(o$equal_min), f3(o$equal_max), f3(o$equal_centre), f3(o$prec_min),
                            f3(o$prec_max), f3(o$prec_centre), f3(o$gh), f3(o$welch), f3(o$ag), f3(o$boot)))
}
# the section of bench/results.md between its markers (appended the first time)
lines[1L] <- sub("^# ", "## ", lines[1L])
lines <- sub("^## (Ranges|Every)", "### \\1", lines)
results <- readLines("bench/results.md")
open_at <- which(results == "<!-- coverage-oneway -->")
close_at <- which(results == "<!-- /coverage-oneway -->")
section <- c("<!-- coverage-oneway -->", lines, "<!-- /coverage-oneway -->")
results <- if (length(open_at) && length(close_at)) {
  c(results[seq_len(open_at - 1L)], section, results[-seq_len(close_at)])
} else c(results, "", section)
writeLines(results, "bench/results.md")
writeLines(lines[1:(which(lines == "### Every design") - 1L)])
