# The parametric bootstrap test of tau2 = 0 of fit_random_groups(): its size
# at 3 per group, its draws, and the caller's random number stream.

test_that("the parametric bootstrap test of tau2 = 0 holds its size at 3 per group and leaves the RNG alone", {
  # K = 5, 3 per group, standard deviations 1 to 16, tau2 = 0: Cochran's Q
  # on chi^2 rejects about a third of the time
  d <- sim_matrix(300, rep(3, 5), exp(seq(0, log(16), length.out = 5)), 0, seed = 91)
  p_boot <- vapply(seq_len(300), function(j) fit_random_groups(d$Y[, j], g = d$g)$Q_boot$p.value, 0)
  p_chisq <- fit_random_groups(d$Y, g = d$g)$Q_p
  se <- sqrt(0.05 * 0.95 / 300)
  expect_lt(mean(p_boot < 0.05), 0.05 + 3 * se)
  expect_gt(mean(p_boot < 0.05), 0.01)
  expect_gt(mean(p_chisq < 0.05), 0.2)
  # a matrix fit's summary gives every feature the single-response test
  expect_equal(summary(fit_random_groups(d$Y[, 1:20], g = d$g))$Q.boot.p.value, p_boot[1:20])
  # the statistic is Cochran's Q; the p-value is that of the draws from seed 1
  fit <- fit_random_groups(d$Y[, 1], g = d$g)
  expect_equal(fit$Q_boot$statistic, fit$Q, tolerance = 1e-12)
  m <- tapply(d$Y[, 1], d$g, mean)
  v <- tapply(d$Y[, 1], d$g, stats::var) / 3
  draws <- vekra:::with_seed(1L, list(Z = matrix(stats::rnorm(5e4), 5), U = matrix(stats::rchisq(5e4, 2), 5) / 2))
  Tstar <- vapply(seq_len(1e4), function(b) {
    mb <- draws$Z[, b] * sqrt(v)
    w <- 1 / (v * draws$U[, b])
    sum(w * mb^2) - sum(w * mb)^2 / sum(w)
  }, 0)
  expect_equal(fit$Q_boot$p.value, mean(Tstar >= fit$Q), tolerance = 2e-4)
  # summaries give the same test; the caller's stream is untouched
  set.seed(3)
  before <- .Random.seed
  s <- fit_random_groups(means = m, sds = sqrt(v * 3), sizes = rep(3, 5))
  expect_identical(.Random.seed, before)
  expect_equal(s$Q_boot$p.value, fit$Q_boot$p.value)
  tests <- anova(fit)
  expect_identical(rownames(tests)[1], "Cochran's Q, parametric bootstrap")
  # 10^4 draws up to 100 groups, then 10^6 / K down to 1000 from 1000 groups
  for (K in c(100, 101, 999, 1001)) {
    big <- sim_matrix(1, rep(3, K), rep(1, K), 0.2, seed = K)
    b <- fit_random_groups(big$Y[, 1], g = big$g, profile = FALSE)$Q_boot
    expect_identical(b$B, as.integer(min(10000, max(1000, round(1e6 / K)))), label = K)
  }
  m <- tapply(big$Y[, 1], big$g, mean)
  ref <- vekra:::bootstrap_means_columns(matrix(m), matrix(tapply(big$Y[, 1], big$g, stats::var) / 3), rep(3, 1001),
                                         B = 1000L, seed = 1L)
  expect_equal(b$p.value, ref$p.value)
})
