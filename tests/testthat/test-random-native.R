# The native per-feature fits of fit_random_groups(): the optimum against
# the R engine's own maximisation, the same bits for a feature alone and in
# a matrix and at every thread count (on both sides of the thread grain and
# of the chunk of features), the critical value of the interval about the
# mean of the group means against a direct computation (the parametric
# bootstrap test of tau2 = 0 is in test-random-bootstrap.R), and the native
# inference against the R engine's.

test_that("the native fits reach the R engine's maximum and solve its estimating equations", {
  cases <- list(
    list(sizes = c(3, 5, 6, 4), sd = c(1, 4, 1, 0.3), tau2 = 0.5),
    list(sizes = 2:10, sd = rep(1, 9), tau2 = 1),
    list(sizes = rep(3, 5), sd = exp(seq(0, log(16), length.out = 5)), tau2 = 0)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    d <- sim_matrix(40, cs$sizes, cs$sd, cs$tau2, seed = 10 + i)
    for (method in c("REML", "ML")) {
      fit <- suppressWarnings(fit_random_groups(d$Y, g = d$g, method = method))
      s <- vekra:::re_scale(fit$means, S = fit$within_sigma2 * (cs$sizes - 1), d = cs$sizes - 1,
                            a = matrix(1 / cs$sizes, length(cs$sizes), 40))
      ref <- vekra:::re_fit_likelihood(s, method == "REML")
      label <- sprintf("case %d %s", i, method)
      ok <- fit$converged & ref$converged
      expect_gt(sum(ok), 30)
      # the maximum of the criterion: the same to rounding, never lower
      const <- vekra:::re_constant(s, method == "REML")
      native <- unname(fit$logLik + const$units * log(s$scale) - const$value)
      expect_equal(native[ok], ref$val[ok], tolerance = 1e-10, label = label)
      expect_true(all(native[ok] >= ref$val[ok] - 1e-12 * abs(ref$val[ok])), label = label)
      expect_equal(unname(fit$tau2[ok] / s$scale[ok]^2), ref$T[ok], tolerance = 1e-5, label = label)
      expect_identical(unname(fit$boundary[ok]), ref$boundary[ok], label = label)
      # at the native estimate the R engine's gradient vanishes
      T <- fit$tau2[ok] / s$scale[ok]^2
      sig2 <- fit$sigma2[, ok, drop = FALSE] / rep(s$scale[ok]^2, each = length(cs$sizes))
      sub <- vekra:::re_sub(s, which(ok))
      st <- vekra:::re_state(sub, T, sig2, method == "REML")
      step <- vekra:::re_step(sub, st, method == "REML", !fit$boundary[ok])
      expect_lt(max(abs(step$g_l)), 1e-5, label = label)
      expect_lt(max(abs(step$g_t)), 1e-5, label = label)
    }
    for (method in c("PM", "DL")) {
      fit <- fit_random_groups(d$Y, g = d$g, method = method)
      qw <- fit$within_sigma2 / cs$sizes
      ref <- vekra:::re_moment(fit$means, qw, method, tol = 1e-14)
      expect_equal(unname(fit$tau2), as.numeric(ref), tolerance = 1e-10, label = method)
    }
  }
})

test_that("searches stopped on their way to a maximum found lose no maximum", {
  # 4 groups of 6 with tau2 about half the within variance: tau2 = 0 is a
  # local maximum (a negative derivative there) in about a quarter of the
  # features, and in a fifth of those the global maximum is inside, so the
  # interior search from the moment estimate runs on both sides of the
  # floor below which it is taken to be falling to tau2 = 0; the R engine
  # runs every search to its end
  d <- sim_matrix(400, rep(6, 4), rep(1, 4), 0.49, seed = 3)
  for (method in c("REML", "ML")) {
    fit <- suppressWarnings(fit_random_groups(d$Y, g = d$g, method = method))
    s <- vekra:::re_scale(fit$means, S = fit$within_sigma2 * 5, d = rep(5, 4), a = matrix(1 / 6, 4, 400))
    ref <- vekra:::re_fit_likelihood(s, method == "REML")
    falls <- ref$score0 < 0
    expect_gt(sum(falls & ref$boundary), 40)
    expect_gt(sum(falls & !ref$boundary), 5)
    # the lowest of those maxima within a few times the smallest within
    # variance of a location (the floor is a thousandth of it)
    qmin <- apply(s$a * s$S / s$d, 2L, min)
    expect_lt(min((ref$T / qmin)[falls & !ref$boundary]), 3)
    const <- vekra:::re_constant(s, method == "REML")
    native <- unname(fit$logLik + const$units * log(s$scale) - const$value)
    expect_true(all(native >= ref$val - 1e-12 * abs(ref$val)), label = method)
    expect_identical(unname(fit$boundary), ref$boundary, label = method)
    expect_identical(unname(fit$converged), ref$converged, label = method)
  }
  # features of the speed benchmark's design whose two interior searches end
  # at two maxima, some within a factor 2 in tau2 of each other: the second
  # search stops early only when it is within 0.1% of the first's maximum
  set.seed(2)
  p <- 20000
  g <- factor(rep(c("a", "b", "c", "d"), each = 6))
  Y <- matrix(stats::rnorm(24 * p), 24, p) + matrix(stats::rnorm(4 * p, sd = 0.7), 4, p)[as.integer(g), ]
  cols <- c(39, 168, 379, 1369, 3446, 5179, 7470, 13555, 16827)
  fit <- fit_random_groups(Y[, cols], g = g)
  s <- vekra:::re_scale(unname(fit$means), S = unname(fit$within_sigma2) * 5, d = rep(5, 4),
                        a = matrix(1 / 6, 4, length(cols)))
  ref <- vekra:::re_fit_likelihood(s, TRUE)
  const <- vekra:::re_constant(s, TRUE)
  native <- unname(fit$logLik + const$units * log(s$scale) - const$value)
  expect_true(all(native >= ref$val - 1e-12 * abs(ref$val)))
  expect_equal(unname(fit$tau2) / s$scale^2, ref$T, tolerance = 1e-6)
})

test_that("the native inference is the R engine's", {
  cases <- list(list(sizes = c(3, 5, 6, 4), sd = c(1, 4, 1, 0.3), tau2 = 0.5),
                list(sizes = rep(3, 12), sd = exp(seq(0, log(16), length.out = 12)), tau2 = 0))
  for (cs in cases) {
    K <- length(cs$sizes)
    d <- sim_matrix(30, cs$sizes, cs$sd, cs$tau2, seed = K)
    fit <- suppressWarnings(fit_random_groups(d$Y, g = d$g))
    s <- vekra:::re_scale(unname(fit$means), S = unname(fit$within_sigma2) * (cs$sizes - 1), d = cs$sizes - 1,
                          a = matrix(1 / cs$sizes, K, 30))
    T <- unname(fit$tau2) / s$scale^2
    sig2 <- unname(fit$sigma2) / rep(s$scale^2, each = K)
    for (reml in c(TRUE, FALSE)) {
      got <- vekra:::re_inference_native(s, T, sig2, reml)
      lik <- list(val = numeric(30), val0 = numeric(30), boundary = rep(TRUE, 30))
      ref <- vekra:::re_inference(s, T, sig2, lik, reml, 0.95, profile = FALSE, tau2_q = matrix(0, 30, 2))
      info <- vekra:::re_information_diag(s, T, sig2, reml)
      expect_equal(got$mu, ref$mu, tolerance = 1e-12)
      expect_equal(got$q_kh, ref$q_kh, tolerance = 1e-12)
      expect_equal(got$Q, ref$Q, tolerance = 1e-12)
      expect_equal(got$typical, ref$typical, tolerance = 1e-12)
      expect_equal(got$weights, ref$w / rep(ref$W, each = K), tolerance = 1e-12)
      expect_equal(got$q, ref$q, tolerance = 1e-12)
      expect_equal(got$var_tau2, info$tau2, tolerance = 1e-10)
      expect_equal(got$var_sigma2, info$sigma2, tolerance = 1e-10)
      expect_equal(got$mean_of_means, colMeans(s$m), tolerance = 1e-12)
      expect_equal(got$var_of_means, apply(s$m, 2L, stats::var), tolerance = 1e-12)
      welch <- vekra:::welch_columns(s$m, s$a * s$S / s$d, cs$sizes)
      expect_equal(got$welch_F, welch$F, tolerance = 1e-13)
      expect_equal(got$welch_df2, welch$df2, tolerance = 1e-13)
      expect_equal(got$sum_log_a, colSums(log(s$a)), tolerance = 1e-14)
    }
    # known variances: tau2's information alone
    q <- s$a * s$S / s$d
    sk <- vekra:::re_scale(s$m, q = q)
    got <- vekra:::re_inference_native(sk, T, NULL, TRUE)
    expect_null(got$var_sigma2)
    expect_true(all(is.nan(got$welch_F)))
    expect_equal(got$var_tau2, vekra:::re_information_diag(sk, T, NULL, TRUE)$tau2, tolerance = 1e-10)
  }
})

test_that("a feature gives the same bits alone, in a matrix, in rows, and at every thread count", {
  skip_on_cran()
  fields <- c("mu", "tau2", "se_mu", "se_tau2", "I2", "Q", "ci_means", "ci_knha", "pi_means", "tau2_q", "lr",
              "lr_p", "logLik", "iterations", "converged", "welch")
  pick <- function(fit, j) {
    lapply(fields, function(nm) {
      x <- fit[[nm]]
      if (is.data.frame(x)) x <- if (is.null(j)) unlist(x) else as.matrix(x)
      if (is.null(j)) unname(x) else if (is.matrix(x)) unname(x[j, ]) else unname(x[j])
    })
  }
  old <- vekra_threads()
  on.exit(vekra_threads(old), add = TRUE)
  # 127 and 128 features: one thread, then two (the grain is 64 features a
  # thread); 65537 features: two chunks of features between checks for an
  # interrupt
  for (p in c(127, 128, 65537)) {
    d <- sim_matrix(p, c(3, 4, 6, 3, 5), c(1, 2, 0.5, 4, 1), 0.3, seed = p)
    vekra_threads(1)
    one <- suppressWarnings(fit_random_groups(d$Y, g = d$g))
    vekra_threads(3)
    three <- suppressWarnings(fit_random_groups(d$Y, g = d$g))
    expect_identical(pick(three, seq_len(p)), pick(one, seq_len(p)), label = sprintf("p = %d", p))
    vekra_threads(1)
    for (j in c(1, p)) {
      alone <- suppressWarnings(fit_random_groups(d$Y[, j], g = d$g))
      expect_identical(pick(alone, NULL), pick(one, j), label = sprintf("p = %d, feature %d", p, j))
    }
  }
  rows <- suppressWarnings(fit_random_groups(t(d$Y[, 1:3]), g = d$g, features = "rows"))
  expect_identical(pick(rows, 1:3), pick(one, 1:3))
})

test_that("the critical value of the mean of the group means is the order statistic over the seeded draws", {
  crit_direct <- function(v, level, B = 1000L) {
    K <- nrow(v)
    z <- vekra:::with_seed(1L, matrix(stats::rnorm(K * B), B, K))
    apply(v, 2L, function(vv) {
      x <- z * rep(sqrt(vv), each = B)
      t <- abs(rowMeans(x)) / (apply(x, 1L, stats::sd) / sqrt(K))
      sort(t)[ceiling(level * B)]
    })
  }
  set.seed(5)
  old <- vekra_threads()
  on.exit(vekra_threads(old), add = TRUE)
  # 15 and 16 features on both sides of the grain of 8 features a thread,
  # 33 over a piece of 32 that a thread claims
  for (p in c(15, 16, 33)) {
    for (K in c(2, 5)) {
      v <- matrix(stats::rexp(K * p), K, p)
      vekra_threads(1)
      got <- vekra:::mean_critical(v, 0.95)
      expect_equal(got, crit_direct(v, 0.95), tolerance = 1e-13, label = sprintf("p = %d, K = %d", p, K))
      vekra_threads(3)
      expect_identical(vekra:::mean_critical(v, 0.95), got)
    }
  }
  vekra_threads(1)
  # the ends of the heap: the largest draw and the smallest
  v <- matrix(stats::rexp(12), 4, 3)
  for (level in c(0.0005, 0.9999, 0.5)) {
    expect_equal(vekra:::mean_critical(v, level), crit_direct(v, level), tolerance = 1e-13, label = level)
  }
  # equal variances: Student's t quantile to Monte Carlo error; one variance
  # 256 times the others: far below it (Student's t is conservative there)
  K <- 5
  eq <- vekra:::mean_critical(matrix(1, K, 1), 0.95)
  expect_lt(abs(eq - stats::qt(0.975, K - 1)), 0.3)
  # equal variances take the value at unit variances, which is the direct
  # computation's at any common value
  same <- matrix(c(7.3, 1e-40, 2^60), K, 3, byrow = TRUE)
  expect_identical(vekra:::mean_critical(same, 0.95), rep(eq, 3))
  expect_equal(rep(eq, 3), crit_direct(same, 0.95), tolerance = 1e-13)
  uneq <- vekra:::mean_critical(matrix(c(rep(1, K - 1), 256), K, 1), 0.95)
  expect_lt(uneq, stats::qt(0.975, K - 1) - 0.5)
  # a variance that is not finite leaves Student's t
  expect_identical(vekra:::mean_critical(matrix(c(1, Inf, 1), 3, 1), 0.95), stats::qt(0.975, 2))
})

# The critical value as the kernel defines it, step by step in R: each
# draw's sums in ascending k, the first m = B - rank + 1 draws in a min-heap,
# then every later draw offered in order (the filter S1^2 > least * S2, then
# u itself), with no blocks and no early stop; comparisons with NaN false,
# as in C.
crit_heap <- function(v, level, B = 1000L) {
  K <- nrow(v)
  z <- vekra:::critical_draws(K, B)
  m <- B - as.integer(ceiling(level * B)) + 1L
  sift <- function(h, i) {
    repeat {
      l <- 2L * i + 1L; r <- l + 1L; least <- i
      if (l < m && isTRUE(h[l + 1L] < h[least + 1L])) least <- l
      if (r < m && isTRUE(h[r + 1L] < h[least + 1L])) least <- r
      if (least == i) return(h)
      t <- h[i + 1L]; h[i + 1L] <- h[least + 1L]; h[least + 1L] <- t; i <- least
    }
  }
  unit_crit <- NULL
  one <- function(vv) {
    r <- sqrt(vv)
    if (!all(r < Inf) || all(vv == 0)) return(NA_real_)
    if (all(vv == vv[1L]) && !is.null(unit_crit)) return(unit_crit)
    s1 <- 0; s2 <- 0
    for (k in seq_len(K)) {
      s1 <- s1 + z[, k] * r[k]
      s2 <- s2 + (z[, k] * z[, k]) * vv[k]
    }
    h <- s1[1:m] * s1[1:m] / s2[1:m]
    for (i in (m %/% 2L - 1L):0) if (i >= 0) h <- sift(h, i)
    for (b in seq.int(m + 1L, B)) {
      sq <- s1[b] * s1[b]
      if (isTRUE(sq > h[1L] * s2[b])) {
        u <- sq / s2[b]
        if (isTRUE(u > h[1L])) { h[1L] <- u; h <- sift(h, 0L) }
      }
    }
    u <- h[1L]
    if (is.nan(u)) NA_real_ else sqrt((K - 1) * u / (K - u))
  }
  unit_crit <- one(rep(1, K))
  crit <- apply(v, 2L, one)
  crit[is.na(crit)] <- stats::qt(1 - (1 - level) / 2, K - 1)
  crit
}

test_that("the critical value is the heap's order statistic bit for bit, with blocks of draws and early stops", {
  set.seed(7)
  # variances near-equal (the search stops early), 16-fold apart (it does
  # not), one of them 0 (no bound), near the top of the double range (sums
  # overflow: NaN among the first draws), and equal ones (the unit value)
  columns <- function(K) {
    cbind(1 + stats::runif(K, 0, 0.01), exp(seq(0, log(16), length.out = K))[sample(K)],
          c(0, stats::rexp(K - 1)), 1e308 * (1 - (seq_len(K) - 1) / (2 * K)), rep(3.5, K),
          matrix(stats::rexp(3 * K), K))
  }
  # levels leaving 0, 7 and 5 draws after the last block of 8 (m = 40, 41,
  # 51), the smallest heap and half the draws
  for (K in c(2, 3, 5, 40)) {
    v <- columns(K)
    for (level in c(0.961, 0.96, 0.95, 0.9995, 0.5)) {
      expect_identical(vekra:::mean_critical(v, level), crit_heap(v, level), label = sprintf("K = %d, level %g", K, level))
    }
  }
  # the heap reference is the plain order statistic where no draw is NaN
  v <- columns(4)[, -4]
  z <- vekra:::critical_draws(4, 1000)
  u <- apply(v, 2L, function(vv) {
    s1 <- Reduce(`+`, lapply(1:4, function(k) z[, k] * sqrt(vv[k])), 0)
    s2 <- Reduce(`+`, lapply(1:4, function(k) (z[, k] * z[, k]) * vv[k]), 0)
    sort(s1 * s1 / s2, decreasing = TRUE)[51]
  })
  expect_identical(crit_heap(v, 0.95)[-4], sqrt(3 * u / (4 - u))[-4])
})

test_that("moderated variances formed natively give the critical value of re_moderated()'s", {
  old <- vekra_threads()
  on.exit(vekra_threads(old), add = TRUE)
  # 31 and 33 features about the piece of 32 a thread claims, 65537 over
  # the chunk of 65536 features between checks for an interrupt
  for (p in c(31, 33, 65537)) {
    d <- sim_matrix(p, c(3, 4, 6, 3, 5), c(1, 2, 0.5, 4, 1), 0.3, seed = p)
    core <- vekra:::oneway_core(d$Y, as.integer(d$g), 5L, c(3L, 4L, 6L, 3L, 5L), "reml", "none", 1.5,
                                list(tol = 1e-10, maxit = 200L))
    S <- core$rss
    # sums of squares whose log mean rounds differently in long double than
    # in doubles (so that either side summing in long double shows), and
    # tiny and huge ones
    S[, 1] <- c(1, 1 + 2^-52, 1 + 2^-51, 1 + 3 * 2^-52, 1)
    S[, 2] <- c(1e-300, 1, 1e300, 1, 1)
    s <- vekra:::re_scale(core$means, S = S, d = c(2, 3, 5, 2, 4), a = matrix(1 / c(3, 4, 6, 3, 5), 5, p))
    between <- stats::rexp(p) * c(0, stats::rexp(p - 1))
    vekra_threads(1)
    ref <- vekra:::mean_critical(vekra:::re_moderated(s) + rep(between, each = 5), 0.95)
    expect_identical(vekra:::moderated_critical(s, between, 0.95), ref, label = sprintf("p = %d", p))
    vekra_threads(3)
    expect_identical(vekra:::moderated_critical(s, between, 0.95), ref, label = sprintf("p = %d, 3 threads", p))
    q <- s$a * s$S / s$d
    sk <- vekra:::re_scale(s$m, q = q)
    expect_identical(vekra:::moderated_critical(sk, between, 0.9),
                     vekra:::mean_critical(sk$q + rep(between, each = 5), 0.9))
  }
})

test_that("the native scale pass is re_scale()'s and finds the features of no spread", {
  set.seed(3)
  for (K in c(3, 40)) {
    p <- 9
    m <- matrix(stats::rnorm(K * p), K, p)
    S <- matrix(stats::rexp(K * p), K, p)
    d <- rep(c(2, 4), length.out = K)
    a <- matrix(1 / (d + 1), K, p)
    S[2, 2] <- 0                              # no spread
    S[, 3] <- 1e308                           # a sum that overflows
    S[1, 4] <- Inf
    S[, 5] <- S[1, 5]                         # ties of precision: the first
    a[, 6] <- 0                               # precisions 0
    unit <- 2^(seq_len(p) - 5)
    sc <- .Call("random_scale_call", m, S, d, a, NULL, unit, 1L, PACKAGE = "vekra")
    flat <- !is.finite(colSums(S)) | colSums(S <= 0) > 0
    expect_identical(sc[[5L]], as.integer(flat), label = K)
    S0 <- S
    S0[, flat] <- 1
    m0 <- m
    m0[, flat] <- 0
    ref <- vekra:::re_scale(m0, S = S0, d = d, a = a)
    expect_identical(sc[c(1L, 2L, 3L, 4L)], unname(ref[c("m", "S", "ref", "scale")]), label = K)
    expect_identical(sc[[6L]], m0 * rep(unit, each = K))
    q <- S / (d + 1)
    q[, flat] <- 1
    kn <- .Call("random_scale_call", m, NULL, NULL, NULL, q, unit, 3L, PACKAGE = "vekra")
    refq <- vekra:::re_scale(m, q = q)
    expect_identical(kn[c(1L, 2L, 3L, 4L)], unname(refq[c("m", "q", "ref", "scale")]), label = K)
    expect_true(all(kn[[5L]] == 0L))
    # a NaN precision leaves the scaling to R
    a[1, 7] <- NaN
    expect_identical(.Call("random_scale_call", m, S, d, a, NULL, unit, 1L, PACKAGE = "vekra")[[5L]][7], 2L)
  }
})

test_that("the native inference in the data's units is the scaled one times the squared scale", {
  d <- sim_matrix(50, c(3, 5, 6, 4), c(1, 4, 1, 0.3), 0.5, seed = 9)
  fit <- suppressWarnings(fit_random_groups(d$Y, g = d$g))
  sizes <- c(3, 5, 6, 4)
  s <- vekra:::re_scale(unname(fit$means), S = unname(fit$within_sigma2) * (sizes - 1), d = sizes - 1,
                        a = matrix(1 / sizes, 4, 50))
  T <- unname(fit$tau2) / s$scale^2
  sig2 <- unname(fit$sigma2) / rep(s$scale^2, each = 4)
  c2k <- rep(s$scale, each = 4)^2
  dn <- list(letters[1:4], paste0("f", 1:50))
  for (moment in c(FALSE, TRUE)) {
    plain <- vekra:::re_inference_native(s, T, sig2, TRUE)
    got <- vekra:::re_inference_native(s, T, sig2, TRUE, units = s$scale, moment = moment, dimnames = dn)
    se <- if (moment) sig2 * sqrt(2 / s$d) * c2k else sqrt(plain$var_sigma2) * c2k
    expect_identical(unname(got$var_locations), plain$q * c2k)
    expect_identical(unname(got$se_sigma2), se)
    expect_identical(unname(got$sigma2), sig2 * c2k)
    expect_identical(unname(got$within_sigma2), s$S / s$d * c2k)
    expect_identical(dimnames(got$weights), dn)
    expect_identical(unname(got$weights), plain$weights)
    expect_identical(got[1:11], plain[1:11])
  }
  # factors a_k that change from one feature to the next: each its own sum of logs
  s$a[, c(2, 3, 7)] <- s$a[, c(2, 3, 7)] * c(2, 0.5, 3, 1)
  got <- vekra:::re_inference_native(s, T, sig2, TRUE)
  expect_identical(got$sum_log_a, vapply(1:50, function(j) Reduce(`+`, log(s$a[, j]), 0), 0))
})
