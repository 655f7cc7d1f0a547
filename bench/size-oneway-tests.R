# Size at the 5% level of three tests of equal means under unequal
# variances, by simulation under the null hypothesis: Welch's F
# (oneway.test(var.equal = FALSE)), the Alexander-Govern test and the
# parametric bootstrap test (Krishnamoorthy, Lu and Mathew, 2007), on
# balanced designs of 3 observations per group with K = 5 and 10 groups and
# variance ratios up to 16, then 5 and 10 observations per group for
# comparison. Each replicate is one column of K x R locations and variances,
# so each test runs once per design over all replicates; the bootstrap uses
# B null draws per replicate (in batches of replicates, see pb_batched()).
# Every design is seeded, so a run reproduces
# the table.
#
# Writes bench/size-oneway-tests.md.
# Usage (from the repository root):
#   R CMD INSTALL -l LIB . && Rscript bench/size-oneway-tests.R [replicates [B [LIB]]]
# (defaults: 20000 replicates, B = 4000; about a minute)
args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args) >= 1L) as.integer(args[1]) else 20000L
B <- if (length(args) >= 2L) as.integer(args[2]) else 4000L
if (length(args) >= 3L) .libPaths(c(args[3], .libPaths()))
suppressMessages(library(vekra))
ns <- asNamespace("vekra")

designs <- list(
  list(K = 5, n = 3, sd = rep(1, 5), label = "equal"),
  list(K = 5, n = 3, sd = c(1, 1.5, 2, 3, 4), label = "1, 1.5, 2, 3, 4"),
  list(K = 5, n = 3, sd = c(1, 1, 1, 1, 4), label = "1, 1, 1, 1, 4"),
  list(K = 5, n = 3, sd = c(4, 4, 4, 4, 1), label = "4, 4, 4, 4, 1"),
  list(K = 5, n = 3, sd = c(1, 4, 1, 4, 1), label = "1, 4, 1, 4, 1"),
  list(K = 10, n = 3, sd = rep(1, 10), label = "equal"),
  list(K = 10, n = 3, sd = seq(1, 4, length.out = 10), label = "1 to 4, evenly"),
  list(K = 10, n = 3, sd = c(rep(1, 9), 4), label = "1 (x 9), 4"),
  list(K = 10, n = 3, sd = c(rep(4, 9), 1), label = "4 (x 9), 1"),
  list(K = 10, n = 3, sd = rep(c(1, 4), 5), label = "1, 4 alternating"),
  list(K = 5, n = 5, sd = c(1, 1.5, 2, 3, 4), label = "1, 1.5, 2, 3, 4"),
  list(K = 10, n = 5, sd = seq(1, 4, length.out = 10), label = "1 to 4, evenly"),
  list(K = 5, n = 10, sd = c(1, 1.5, 2, 3, 4), label = "1, 1.5, 2, 3, 4"),
  list(K = 10, n = 10, sd = seq(1, 4, length.out = 10), label = "1 to 4, evenly")
)

# One set of B null draws serves every column of a call, so the Monte Carlo
# error of a call's p-values is shared by its columns. For a size estimate
# that reflects the test rather than one bootstrap sample, the replicates are
# taken in batches of 100 columns, each batch with a seed of its own.
pb_batched <- function(m, v, n, B, seed, batch = 100L) {
  p <- numeric(ncol(m))
  for (b in split(seq_len(ncol(m)), (seq_len(ncol(m)) - 1L) %/% batch)) {
    p[b] <- ns$bootstrap_means_columns(m[, b, drop = FALSE], v[, b, drop = FALSE], n, B = B,
                                       seed = seed * 10000L + b[1L])$p.value
  }
  p
}

size_cell <- function(p) {
  s <- mean(p < 0.05)
  sprintf("%.4f (%.4f)", s, sqrt(s * (1 - s) / length(p)))
}

t_start <- Sys.time()
rows <- character()
for (i in seq_along(designs)) {
  d <- designs[[i]]
  set.seed(2007L + i)
  g <- rep(seq_len(d$K), each = d$n)
  Y <- matrix(stats::rnorm(length(g) * R, sd = d$sd[g]), length(g), R)
  m <- rowsum(Y, g) / d$n
  v <- rowsum((Y - m[g, , drop = FALSE])^2, g) / (d$n - 1) / d$n   # s_k^2 / n_k
  n <- rep(d$n, d$K)
  welch <- ns$welch_columns(m, v, n)
  # the column form is Welch's test of oneway.test(), replicate by replicate
  gf <- factor(g)
  for (j in seq_len(20L)) {
    ref <- stats::oneway.test(Y[, j] ~ gf, var.equal = FALSE)$p.value
    if (abs(welch$p.value[j] - ref) > 1e-10 * max(1, ref)) stop("Welch p-value differs from oneway.test() in replicate ", j)
  }
  ag <- ns$alexander_govern_columns(m, v, n)
  pb <- pb_batched(m, v, n, B, i)
  rows <- c(rows, sprintf("| %d | %d | %s | %g | %s | %s | %s |", d$K, d$n, d$label, max(d$sd)^2 / min(d$sd)^2,
                          size_cell(welch$p.value), size_cell(ag$p.value), size_cell(pb)))
  cat(rows[length(rows)], "\n")
}

# The same bootstrap drawn from data, as a check of the column form: each
# replicate's null samples are n_k observations from N(0, s_k^2), whose means
# and variances give T*. Same replicates as the first rows above.
raw_bootstrap <- function(m, v, n, B) {
  K <- length(n)
  g <- rep(seq_len(K), times = n)
  T_of <- function(m, v) { w <- 1 / v; colSums(w * m^2) - colSums(w * m)^2 / colSums(w) }
  vapply(seq_len(ncol(m)), function(j) {
    s2 <- v[, j] * n
    Ys <- matrix(stats::rnorm(length(g) * B, sd = sqrt(s2[g])), length(g), B)
    ms <- rowsum(Ys, g) / n
    vs <- rowsum((Ys - ms[g, , drop = FALSE])^2, g) / (n - 1) / n
    mean(T_of(ms, vs) >= T_of(m[, j, drop = FALSE], v[, j, drop = FALSE]))
  }, 0)
}
R_raw <- min(R, 4000L)
raw_rows <- character()
for (i in c(1L, 2L, 6L, 7L)) {
  d <- designs[[i]]
  set.seed(2007L + i)
  g <- rep(seq_len(d$K), each = d$n)
  Y <- matrix(stats::rnorm(length(g) * R, sd = d$sd[g]), length(g), R)[, seq_len(R_raw)]
  m <- rowsum(Y, g) / d$n
  v <- rowsum((Y - m[g, , drop = FALSE])^2, g) / (d$n - 1) / d$n
  n <- rep(d$n, d$K)
  set.seed(99L + i)
  raw <- raw_bootstrap(m, v, n, 1000L)
  pb <- pb_batched(m, v, n, 1000L, i)
  raw_rows <- c(raw_rows, sprintf("| %d | %d | %s | %s | %s |", d$K, d$n, d$label, size_cell(raw), size_cell(pb)))
  cat(raw_rows[length(raw_rows)], "\n")
}
elapsed <- as.numeric(difftime(Sys.time(), t_start, units = "secs"))

out <- c(
  "# Size of tests of equal means under unequal variances",
  "",
  sprintf("Rejection rate at the 5%% level under the null hypothesis (all means 0), %d replicates per design,", R),
  sprintf("Monte Carlo standard error in parentheses; the bootstrap with B = %d null draws per replicate.", B),
  "Balanced designs: K groups of n observations with the standard deviations shown (ratio: largest",
  "over smallest variance). Welch: `oneway.test(var.equal = FALSE)` (checked against it on the first",
  "replicates of every design); AG: Alexander-Govern; bootstrap: the parametric bootstrap test of",
  "Krishnamoorthy, Lu and Mathew (2007), its replicates in batches of 100 with a seed each (one call",
  "shares its null draws among its columns). Written by `bench/size-oneway-tests.R`",
  sprintf("(%s, R %s, %.0f s).", format(Sys.Date()), getRversion(), elapsed),
  "",
  "| K | n | standard deviations | variance ratio | Welch | AG | bootstrap |",
  "|---|---|---|---|---|---|---|",
  rows,
  "",
  sprintf("The bootstrap drawn from data (each replicate's null samples simulated as observations from"),
  sprintf("N(0, s_k^2)) on the first %d replicates of four designs, B = 1000, beside the column form:", R_raw),
  "",
  "| K | n | standard deviations | from data | column form |",
  "|---|---|---|---|---|",
  raw_rows,
  ""
)
writeLines(out, file.path("bench", "size-oneway-tests.md"))
cat(out, sep = "\n")
