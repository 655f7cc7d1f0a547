# The per-feature statistics of the many-response fit come from native code
# (src/oneway.cpp) over the K x p group summaries. The R formulas of
# R/oneway-inference.R are the reference (to rounding: the native sums over
# groups are plain double sums, R's colSums() long double ones); the
# native numbers are the same bits at every thread count, in every block of
# features and in the single-response fit.

ns <- asNamespace("vekra")

rel_diff <- function(a, b) max(abs(unname(a) - unname(b)) / abs(unname(b)))

test_that("native statistics agree with the R formulas in every design and centre", {
  designs <- list(
    list(sizes = c(5, 5), spread = 1),
    list(sizes = c(3, 4, 9), spread = 1),
    list(sizes = c(2, 2, 2, 2, 2), spread = 4),
    list(sizes = c(30, 3, 10, 6), spread = 16),
    list(sizes = rep(4, 10), spread = 2)
  )
  set.seed(23)
  for (d in designs) {
    K <- length(d$sizes)
    g <- factor(rep(seq_len(K), times = d$sizes))
    sd <- rep(d$spread^(seq_len(K) / K), times = d$sizes)
    Y <- matrix(rnorm(length(g) * 40) * sd, length(g)) + rep(rnorm(K), times = d$sizes)
    Y <- Y * rep(10^seq(-120, 120, length.out = 40), each = length(g))
    n <- d$sizes
    for (center in c("equal", "precision")) {
      fit <- fit_group_effects(Y, g, center = center)
      m <- unname(fit$means)
      v <- unname(fit$var_means)
      # the reference in each feature's own units, then back
      s <- apply(abs(m), 2L, max)
      ms <- sweep(m, 2L, s, "/")
      per_s2 <- function(x) sweep(sweep(x, 2L, s, "/"), 2L, s, "/")   # s^2 may overflow
      vs <- per_s2(v)
      ref <- if (center == "equal") ns$equal_inference(ms, vs, n - 1, n)
             else ns$precision_inference(ms, vs, n - 1)
      label <- sprintf("K = %d, %s", K, center)
      expect_lt(rel_diff(sweep(fit$effects, 2L, s, "/"), ref$effects), 1e-12, label = paste(label, "effects"))
      expect_lt(rel_diff(sweep(fit$se, 2L, s, "/"), ref$se), 1e-12, label = paste(label, "se"))
      # the precision centre's df divide sums of (1 - h)^2 terms: cancellation
      expect_lt(rel_diff(fit$df, ref$df), if (center == "equal") 1e-12 else 1e-10, label = paste(label, "df"))
      expect_lt(rel_diff(fit$grand_mean / s, ref$grand_mean), 1e-12, label = paste(label, "centre"))
      expect_lt(rel_diff(fit$grand_se / s, ref$grand_se), 1e-12, label = paste(label, "centre se"))
      expect_lt(rel_diff(fit$grand_df, ref$grand_df), 1e-12, label = paste(label, "centre df"))
      if (center == "precision") {
        expect_lt(rel_diff(fit$weights_var / s / s, ref$weights_var), 1e-12, label = paste(label, "weights_var"))
      }
      w <- ns$welch_columns(ms, per_s2(unname(fit$welch_var)), n)
      expect_lt(rel_diff(fit$F, w$F), 1e-12, label = paste(label, "F"))
      expect_lt(rel_diff(fit$df2, w$df2), 1e-12, label = paste(label, "df2"))
      expect_lt(rel_diff(fit$p.value, w$p.value), 1e-10, label = paste(label, "p"))
      expect_identical(unname(fit$df1), rep(K - 1, 40))
    }
  }
})

test_that("Welch's F and p-value are oneway.test()'s over a table of designs", {
  set.seed(5)
  for (sizes in list(c(2, 2), c(3, 7, 4), c(6, 6, 6, 6, 6, 6))) {
    g <- factor(rep(seq_along(sizes), times = sizes))
    Y <- matrix(rnorm(length(g) * 6), length(g)) * rep(seq_along(sizes), times = sizes)
    fit <- fit_group_effects(Y, g)
    for (j in 1:6) {
      ref <- oneway.test(Y[, j] ~ g, var.equal = FALSE)
      expect_equal(unname(fit$F[j]), unname(ref$statistic), tolerance = 1e-12)
      expect_equal(unname(fit$df2[j]), unname(ref$parameter[2]), tolerance = 1e-12)
      expect_equal(unname(fit$p.value[j]), ref$p.value, tolerance = 1e-10)
    }
  }
})

fields <- c("effects", "se", "df", "grand_mean", "grand_se", "grand_df", "weights_var",
            "F", "df1", "df2", "p.value", "means", "rss", "sigma2", "var_means", "welch_sigma2",
            "welch_var", "iterations", "converged", "status", "flat")

# The fields of `fields` in which two fits differ, names aside (doubles
# compared bit for bit).
differing_fields <- function(a, b) {
  same <- function(f) identical(unname(a[[f]]), unname(b[[f]]), num.eq = FALSE)
  Filter(Negate(same), intersect(fields, names(b)))
}

expect_fields_identical <- function(a, b, label) {
  for (f in fields) expect_identical(a[[f]], b[[f]], label = paste(label, f))
  for (f in intersect(fields, names(a))) {
    if (is.double(a[[f]])) expect_bits(a[[f]], b[[f]], label = paste(label, f))
  }
}

test_that("the same bits on both sides of every thread split and round of the native passes", {
  # summaries: 2 threads from 2^16 response elements, rounds of 2^21 per
  # thread; statistics: 2 threads from 512 features, rounds of 2^14 per thread
  set.seed(8)
  cases <- list(
    list(n = 16, p = 4095), list(n = 16, p = 4096), list(n = 16, p = 4097),  # 2^16 elements
    list(n = 4, p = 511), list(n = 4, p = 513),                              # 512 features
    list(n = 2048, p = 2047), list(n = 2048, p = 2049),                      # 2^21 / n per thread at 2
    list(n = 4, p = 32767), list(n = 4, p = 32769)                           # 2^14 features per thread at 2
  )
  for (cs in cases) {
    g <- factor(rep(1:2, length.out = cs$n))
    Y <- matrix(rnorm(cs$n * cs$p) * 10^sample(-3:3, cs$p, TRUE)[col(matrix(0, cs$n, cs$p))], cs$n)
    for (center in c("equal", "precision")) {
      one <- with_threads(1L, fit_group_effects(Y, g, center = center))
      for (t in c(2L, 3L, 15L)) {
        label <- sprintf("n = %d, p = %d, %s, %d threads", cs$n, cs$p, center, t)
        expect_fields_identical(with_threads(t, fit_group_effects(Y, g, center = center)), one, label)
      }
      if (cs$p <= 4097) {
        rows <- with_threads(2L, fit_group_effects(t(Y), g, center = center, features = "rows"))
        expect_fields_identical(rows, one, sprintf("rows, n = %d, p = %d", cs$n, cs$p))
      }
    }
  }
})

# The fit of a matrix in memory takes each piece of 256 features through
# its summaries and statistics in one native pass (oneway_fit_call); the
# group summaries followed by the statistics (oneway_core() and
# oneway_inference(), the route of robust fits, of workers and of a single
# response) are its reference, at one thread.
two_step <- function(Y, g, rows, center, variance = "reml") {
  codes <- as.integer(g)
  core <- ns$oneway_core(Y, codes, nlevels(g), tabulate(codes, nlevels(g)), variance, "none",
                         1.5, list(tol = 1e-10, maxit = 200L), rows)
  ns$oneway_inference(core, tabulate(codes, nlevels(g)), center)
}

test_that("the one-pass fit has the bits of the two-step route on both sides of its pieces, rounds and thread splits", {
  # pieces of 256 features; columns eight, four and one at a time; 2 threads
  # from (n + 192) p = 2^18 and more than one piece; rounds of
  # min(2^14, 2^21 / n) features (at least a piece) a thread; the groups
  # interleaved (runs of one observation) or sorted (one run a group)
  set.seed(12)
  cases <- list(
    list(n = 6, p = 1), list(n = 6, p = 3), list(n = 6, p = 7), list(n = 6, p = 9),
    list(n = 6, p = 13), list(n = 6, p = 255), list(n = 6, p = 256), list(n = 6, p = 257),
    list(n = 6, p = 263), list(n = 6, p = 513),
    list(n = 400, p = 256), list(n = 400, p = 257),       # one piece, or two threads
    list(n = 16, p = 1260), list(n = 16, p = 1261),       # 2^18 work at 208 a feature
    list(n = 2048, p = 1024), list(n = 2048, p = 1025),   # a round of 2^21 / n at one thread
    list(n = 16384, p = 256), list(n = 16384, p = 257),   # a round of one piece
    list(n = 4, p = 16384), list(n = 4, p = 16385)        # a round of 2^14
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    g <- factor(rep(seq_len(if (cs$n < 6) 2 else 3), length.out = cs$n))
    if (i %% 2 == 0) g <- sort(g)
    variance <- if (i %% 3 == 0) "ml" else "reml"
    Y <- matrix(rnorm(cs$n * cs$p) * 10^sample(-3:3, cs$p, TRUE)[col(matrix(0, cs$n, cs$p))], cs$n)
    Y[, 1] <- Y[, 1] * 2^1000 / max(abs(Y[, 1]))          # fitted again at a scale
    if (cs$p > 2) Y[g == 2, 3] <- 1                       # flat
    for (center in c("equal", "precision")) {
      ref <- with_threads(1L, two_step(Y, g, FALSE, center, variance))
      ref$flat <- unname(ref$flat)
      for (t in c(1L, 2L, 3L, 15L)) {
        for (rows in c(FALSE, TRUE)) {
          label <- sprintf("n = %d, p = %d, %s, %d threads, rows %s", cs$n, cs$p, center, t, rows)
          fit <- suppressWarnings(with_threads(t, fit_group_effects(if (rows) t(Y) else Y, g, center = center,
                                                                    variance = variance,
                                                                    features = if (rows) "rows" else "columns")))
          expect_identical(differing_fields(fit, ref), character(), label = label)
        }
        if (t > 1L) {
          expect_identical(differing_fields(with_threads(t, two_step(Y, g, FALSE, center, variance)), ref), character(),
                           label = sprintf("two-step, n = %d, p = %d, %d threads", cs$n, cs$p, t))
        }
      }
    }
  }
})

test_that("the one-pass fit refits only the features near the ends of the range, with ml variances too", {
  set.seed(13)
  g <- factor(rep(c("a", "b", "c"), times = c(3, 4, 5)))
  Y <- matrix(rnorm(12 * 40), 12)
  Y[, 5] <- Y[, 5] * 2^-700          # sums of squares under 2^-900
  Y[, 6] <- Y[, 6] * 2^460           # sums of squares over 2^900
  Y[, 7] <- 2^901 * (1 + Y[, 7] / 8)   # a mean over 2^900
  Y[, 8] <- Y[, 8] * 2^-440          # near, but inside
  for (variance in c("reml", "ml")) {
    fit <- fit_group_effects(Y, g, variance = variance, center = "precision")
    ref <- two_step(Y, g, FALSE, "precision", variance)
    for (f in c("effects", "se", "df", "grand_mean", "weights_var", "F", "p.value", "means", "rss",
                "sigma2", "var_means", "welch_sigma2", "welch_var")) {
      expect_bits(unname(fit[[f]]), unname(ref[[f]]), label = paste(variance, f))
    }
    expect_true(all(is.finite(fit$p.value)))
  }
})

test_that("any block of features has the bits of the whole fit and of single fits", {
  set.seed(9)
  g <- factor(rep(c("a", "b", "c", "d"), times = c(3, 5, 4, 6)))
  Y <- matrix(rnorm(18 * 300) * 10^sample(-100:100, 300, TRUE)[col(matrix(0, 18, 300))], 18)
  Y[, 7] <- Y[, 7] * 2^460 / max(abs(Y[, 7]))       # summarized at a power-of-two scale
  Y[, 8] <- Y[, 8] * 2^-460 / max(abs(Y[, 8]))
  colnames(Y) <- sprintf("f%d", 1:300)
  for (center in c("equal", "precision")) {
    whole <- fit_group_effects(Y, g, center = center)
    for (cols in list(1:10, 7:8, 150:300, c(300, 1, 8))) {
      part <- fit_group_effects(Y[, cols, drop = FALSE], g, center = center)
      for (f in c("effects", "se", "df", "means", "var_means")) {
        expect_bits(part[[f]], whole[[f]][, cols, drop = FALSE], label = paste(center, f))
      }
      for (f in c("grand_mean", "grand_se", "grand_df", "F", "df2", "p.value")) {
        expect_bits(part[[f]], whole[[f]][cols], label = paste(center, f))
      }
    }
    for (j in c(1, 7, 8)) {
      single <- fit_group_effects(Y[, j], g, center = center)
      expect_bits(unname(single$effects), unname(whole$effects[, j]))
      expect_bits(unname(single$se), unname(whole$se[, j]))
      expect_bits(single$p.value, unname(whole$p.value[j]))
    }
  }
})

test_that("a value that is not finite is refused at its first feature and sample, whatever the split", {
  set.seed(4)
  g <- factor(rep(1:3, length.out = 40))
  Y <- matrix(rnorm(40 * 5000), 40)
  cases <- list(list(NA_real_, 1, 1, "NA"), list(NaN, 40, 5000, "NaN"), list(Inf, 3, 2600, "Inf"),
                list(-Inf, 17, 4999, "-Inf"))
  for (cs in cases) {
    bad <- Y
    later <- setdiff(seq(cs[[3]] + 1, 5000), 5000 + 1)
    if (cs[[3]] < 5000) bad[, later] <- NA     # later features, in other threads' ranges, too
    bad[cs[[2]], cs[[3]]] <- cs[[1]]
    bad[cs[[2]] + seq_len(40 - cs[[2]]), cs[[3]]] <- NaN   # and later samples of the same feature
    msg <- sprintf("'y' has %s at feature %d, sample %d", cs[[4]], cs[[3]], cs[[2]])
    for (t in c(1L, 4L)) {
      expect_error(with_threads(t, fit_group_effects(bad, g)), msg, fixed = TRUE)
      expect_error(with_threads(t, fit_group_effects(t(bad), g, features = "rows")), msg, fixed = TRUE)
    }
  }
  # an infinite value among values whose sum overflows is still found
  big <- matrix(runif(40 * 3, 0.5, 1), 40) * 1e308
  big[9, 2] <- Inf
  expect_error(fit_group_effects(big, g), "'y' has Inf at feature 2, sample 9", fixed = TRUE)
  # finite values whose sums overflow are summarized at a scale, not refused
  big[9, 2] <- 1e308
  expect_true(all(is.finite(fit_group_effects(big, g)$p.value)))
  expect_error(fit_group_effects(c(1, 2, NaN, 4, 5, 6), rep(1:2, 3), na.action = na.pass), "'y'[3] is NaN", fixed = TRUE)
})

test_that("flat features are flagged and get NA statistics, the others their own bits", {
  set.seed(2)
  g <- factor(rep(1:3, each = 4))
  Y <- matrix(rnorm(12 * 6), 12)
  Y[g == 2, 2] <- 5                         # no spread in a group
  Y[, 4] <- 1                               # none at all
  for (center in c("equal", "precision")) {
    expect_warning(fit <- fit_group_effects(Y, g, center = center), "2 of 6 features have a group with no spread")
    expect_identical(unname(fit$flat), c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE))
    for (f in c("grand_mean", "grand_se", "grand_df", "F", "df2", "p.value")) {
      expect_identical(unname(is.na(fit[[f]])), unname(fit$flat), label = f)
    }
    expect_identical(unname(colSums(is.na(fit$se)) == 3), unname(fit$flat))
    ok <- fit_group_effects(Y[, c(1, 3, 5, 6)], g, center = center)
    expect_bits(fit$p.value[c(1, 3, 5, 6)], ok$p.value)
    expect_bits(fit$effects[, c(1, 3, 5, 6)], ok$effects)
  }
})

test_that("the native routines refuse arguments of the wrong kind before they read anything", {
  Y <- matrix(rnorm(10), 5)
  M <- matrix(rnorm(6), 3)
  V <- matrix(rexp(6), 3)
  cases <- list(
    list(quote(.Call(ns$C_oneway_summaries_call, Y, c(1L, 2L, 3L, 1L, 2L), 3:1, "TRUE", FALSE, NULL, 1L)),
         "'rows' must be TRUE or FALSE"),
    list(quote(.Call(ns$C_oneway_summaries_call, Y, c(1L, 2L, 3L, 1L, 2L), 3:1, FALSE, NA, NULL, 1L)),
         "'ml' must be TRUE or FALSE"),
    list(quote(.Call(ns$C_oneway_summaries_call, Y, c(1L, 2L, 4L, 1L, 2L), c(2L, 2L, 1L), FALSE, FALSE, NULL, 1L)),
         "codes[3] is not a group of 1..3"),
    list(quote(.Call(ns$C_oneway_summaries_call, Y, c(1L, 2L, 3L, 1L, 2L), c(2L, 2L, 1L), FALSE, FALSE,
                     list("a", "b"), 1L)), "'dims' must be list(<3 group names>, <2 feature names>)"),
    list(quote(.Call(ns$C_oneway_stats_call, M, V, V, c(2L, 1L, 3L), 0L, NULL, NULL, 1L)),
         "group 2 has 1 observations"),
    list(quote(.Call(ns$C_oneway_stats_call, M, V[, 1, drop = FALSE], V, c(2L, 2L, 3L), 0L, NULL, NULL, 1L)),
         "'V' must be a 3 x 2 double matrix"),
    list(quote(.Call(ns$C_oneway_stats_call, M, V, V, c(2L, 2L, 3L), 0L, 1, NULL, 1L)),
         "'scale'")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("the one-pass routine returns empty fields for a block of no features", {
  g <- factor(rep(1:3, 2))
  codes <- as.integer(g)
  for (rows in c(FALSE, TRUE)) {
    Y <- if (rows) matrix(0, 0, 6) else matrix(0, 6, 0)
    r <- .Call("oneway_fit_call", Y, codes, tabulate(codes), rows, FALSE, 0L, NULL, 1L,
               PACKAGE = "vekra")
    status <- r[[length(r)]]
    expect_identical(status, matrix(character(), 3, 0), label = sprintf("status, rows %s", rows))
    expect_identical(r[[length(r) - 2L]], matrix(integer(), 3, 0), label = sprintf("iterations, rows %s", rows))
    expect_identical(r[[1L]], matrix(numeric(), 3, 0), label = sprintf("means, rows %s", rows))
  }
})
