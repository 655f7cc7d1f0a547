# The one-way random-effects fit: REML and ML against nlme::lme with
# varIdent, the known-variance form against metafor::rma with Knapp-Hartung
# intervals, raw data against group summaries, invariance to the data's
# units, many responses feature by feature, the boundary tau^2 = 0, the
# likelihood-ratio test against lme and gls, seeded coverage of the default
# intervals, methods and bad input.

# The better (by log-likelihood) of lme's two optimizers: nlminb stops at
# about 1e-5 in the group standard deviations on some data sets.
lme_varident <- function(formula, group, data, method) {
  fits <- lapply(c("nlminb", "optim"), function(opt) {
    tryCatch(nlme::lme(formula, random = stats::as.formula(paste("~ 1 |", group)),
                       weights = nlme::varIdent(form = stats::as.formula(paste("~ 1 |", group))),
                       data = data, method = method,
                       control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 1000,
                                                  msMaxIter = 1000, niterEM = 200, opt = opt)),
             error = function(e) NULL)
  })
  fits <- Filter(Negate(is.null), fits)
  fits[[which.max(vapply(fits, function(f) as.numeric(stats::logLik(f)), 0))]]
}

lme_sigmas <- function(l, lev) {
  ratio <- stats::coef(l$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  l$sigma * ratio[lev]
}

sim_groups <- function(sizes, tau, sd, mu = 10, seed = 1) {
  set.seed(seed)
  K <- length(sizes)
  g <- factor(rep(sprintf("g%02d", seq_len(K)), times = sizes))
  data.frame(y = mu + stats::rnorm(K, sd = tau)[g] + stats::rnorm(length(g), sd = sd[g]), g = g)
}

test_that("REML and ML estimates and logLik equal lme with varIdent on data sets of nlme and simulated data", {
  skip_if_not_installed("nlme")
  Ortho <- as.data.frame(nlme::Orthodont)
  cases <- list(
    list(data = Ortho, y = "distance", g = "Subject"),
    list(data = as.data.frame(nlme::Rail), y = "travel", g = "Rail"),
    list(data = as.data.frame(nlme::ergoStool), y = "effort", g = "Subject"),
    list(data = sim_groups(c(3, 5, 4, 8, 6, 3, 10), tau = 1.5, sd = c(0.5, 1, 2, 1, 3, 0.7, 1.2), seed = 4),
         y = "y", g = "g")
  )
  for (cs in cases) {
    for (method in c("REML", "ML")) {
      f <- stats::as.formula(paste(cs$y, "~", cs$g))
      fit <- fit_random_groups(f, data = cs$data, method = method)
      ref <- lme_varident(stats::as.formula(paste(cs$y, "~ 1")), cs$g, cs$data, method)
      label <- paste(cs$y, method)
      expect_true(fit$converged, label = label)
      expect_equal(fit$mu, unname(nlme::fixef(ref)), tolerance = 1e-6, label = label)
      tau_ref <- as.numeric(nlme::VarCorr(ref)[1L, 2L])
      # at tau^2 = 0 lme's log tau runs off towards -Inf and stops anywhere small
      if (fit$tau2 > 0) expect_equal(sqrt(fit$tau2), tau_ref, tolerance = 1e-5, label = label)
      else expect_lt(tau_ref, 1e-4 * stats::sd(cs$data[[cs$y]]))
      expect_equal(sqrt(unname(fit$sigma2)), unname(lme_sigmas(ref, names(fit$sigma2))), tolerance = 2e-5, label = label)
      ll <- logLik(fit)
      expect_equal(as.numeric(ll), as.numeric(logLik(ref)), tolerance = 1e-9, label = label)
      # our maximum is never below lme's
      expect_gte(as.numeric(ll) - as.numeric(logLik(ref)), -1e-9)
      expect_equal(attr(ll, "df"), attr(logLik(ref), "df"))
      expect_equal(BIC(fit), BIC(ref), tolerance = 1e-8, label = label)
    }
  }
})

test_that("the likelihood-ratio test of tau2 = 0 is that of lme against gls with a common mean", {
  skip_if_not_installed("nlme")
  d <- sim_groups(c(4, 6, 5, 7, 4, 5), tau = 1.5, sd = c(1, 0.5, 1.5, 1, 2, 0.8), seed = 2)
  for (method in c("REML", "ML")) {
    fit <- fit_random_groups(y ~ g, data = d, method = method)
    expect_gt(fit$lr, 1)
    null <- fit_random_groups(y ~ g, data = d, method = method, tau2 = 0)
    ref <- lme_varident(y ~ 1, "g", d, method)
    g0 <- nlme::gls(y ~ 1, weights = nlme::varIdent(form = ~ 1 | g), data = d, method = method,
                    control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 500))
    expect_equal(as.numeric(logLik(null)), as.numeric(logLik(g0)), tolerance = 1e-8)
    expect_equal(fit$lr, 2 * as.numeric(logLik(ref) - logLik(g0)), tolerance = 1e-6)
    a <- anova(null, fit)
    expect_equal(a$LR[2L], fit$lr, tolerance = 1e-10)
    expect_equal(a$p.value[2L], 0.5 * stats::pchisq(fit$lr, 1, lower.tail = FALSE), tolerance = 1e-10)
    expect_equal(fit$lr_p, a$p.value[2L], tolerance = 1e-10)
  }
  # against fixed group means: information criteria, both ML
  fixed <- fit_group_effects(y ~ g, data = d, variance = "ml")
  cmp <- anova(fit_random_groups(y ~ g, data = d, method = "ML"), fixed)
  expect_equal(cmp$AIC[2L], AIC(logLik(fixed, REML = FALSE)))
  expect_null(cmp$p.value)
  expect_error(anova(fit_random_groups(y ~ g, data = d), fixed), "'object'.*ML")
})

test_that("estimates with known variances equal metafor::rma with test = \"knha\"", {
  skip_if_not_installed("metafor")
  yi <- c(-0.889, -1.585, -1.348, -1.442, -0.218, -0.786, -1.621, 0.012, -0.469, -1.371, -0.339, 0.446, -0.017)
  vi <- c(0.326, 0.195, 0.415, 0.020, 0.051, 0.007, 0.223, 0.004, 0.056, 0.073, 0.012, 0.533, 0.071)
  for (method in c("REML", "ML", "PM", "DL")) {
    fit <- fit_random_groups(estimates = yi, variances = vi, method = method)
    ref <- metafor::rma(yi, vi, method = method, test = "knha",
                        control = list(threshold = 1e-14, maxiter = 1000, tol = 1e-14))
    ci <- stats::confint(ref, control = list(tol = 1e-14))$random
    pr <- stats::predict(ref)
    expect_equal(fit$mu, as.numeric(ref$b), tolerance = 1e-6, label = method)
    expect_equal(fit$se_mu, ref$se, tolerance = 1e-6, label = method)
    expect_equal(fit$tau2, ref$tau2, tolerance = 1e-6, label = method)
    expect_equal(fit$Q, ref$QE, tolerance = 1e-6, label = method)
    expect_equal(100 * fit$I2, ref$I2, tolerance = 1e-6, label = method)
    expect_equal(fit$H2, ref$H2, tolerance = 1e-6, label = method)
    expect_equal(unname(confint(fit)[1L, ]), c(ref$ci.lb, ref$ci.ub), tolerance = 1e-6, label = method)
    expect_equal(unname(confint(fit)[2L, ]), unname(ci[1L, 2:3]), tolerance = 1e-6, label = method)
    expect_equal(unname(predict(fit)[, c("lwr", "upr")]), c(pr$pi.lb, pr$pi.ub), tolerance = 1e-6, label = method)
    if (method %in% c("REML", "ML")) {
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-8, label = method)
      expect_equal(sqrt(vcov(fit)[2L, 2L]), ref$se.tau2, tolerance = 1e-6, label = method)
      b <- metafor::blup(ref)
      re <- vekra:::ranef.vekra_randomfit(fit)
      expect_equal(re$mean, b$pred, tolerance = 1e-6)
      expect_equal(re$se, b$se, tolerance = 1e-6)
    }
  }
})

test_that("moment fits of raw data are rma's on the group means with s_k^2 / n_k as their variances", {
  skip_if_not_installed("metafor")
  d <- sim_groups(c(4, 9, 6, 5, 12, 3, 7), tau = 0.8, sd = c(1, 2, 0.6, 1.4, 1, 0.8, 2.5), seed = 13)
  m <- as.vector(tapply(d$y, d$g, mean))
  n <- as.vector(table(d$g))
  vi <- as.vector(tapply(d$y, d$g, stats::var)) / n
  for (method in c("PM", "DL")) {
    fit <- fit_random_groups(y ~ g, data = d, method = method)
    ref <- metafor::rma(m, vi, method = method, test = "knha", control = list(tol = 1e-14))
    expect_equal(fit$tau2, ref$tau2, tolerance = 1e-8, label = method)
    expect_equal(fit$mu, as.numeric(ref$b), tolerance = 1e-10, label = method)
    expect_equal(unname(confint(fit, type = "knha")[1L, ]), c(ref$ci.lb, ref$ci.ub), tolerance = 1e-8)
    expect_equal(fit$Q, ref$QE, tolerance = 1e-10)
    expect_equal(unname(fit$sigma2), vi * n, tolerance = 1e-12)
  }
})

test_that("group summaries give the fit of the raw data, for every method", {
  d <- sim_groups(c(3, 8, 5, 12, 4), tau = 1, sd = c(2, 0.5, 1, 1.5, 3), seed = 11)
  m <- tapply(d$y, d$g, mean)
  s <- tapply(d$y, d$g, stats::sd)
  n <- table(d$g)
  for (method in c("REML", "ML", "PM", "DL")) {
    raw <- fit_random_groups(y ~ g, data = d, method = method)
    sm <- fit_random_groups(means = m, sds = s, sizes = n, method = method)
    expect_equal(coef(sm), coef(raw), tolerance = 1e-10, label = method)
    expect_equal(confint(sm), confint(raw), tolerance = 1e-8, label = method)
    expect_equal(sm$Q, raw$Q, tolerance = 1e-10)
    expect_equal(sm$welch, raw$welch, tolerance = 1e-10)
    if (method %in% c("REML", "ML")) expect_equal(as.numeric(logLik(sm)), as.numeric(logLik(raw)), tolerance = 1e-12)
  }
  expect_identical(names(coef(sm))[1:3], c("mu", "tau2", "sigma2[g01]"))
})

test_that("the fit does not depend on the data's units (1e-110 and 1e110 give the fit at 1)", {
  d <- sim_groups(c(4, 6, 5, 3, 7, 5), tau = 0.7, sd = c(1, 2, 0.5, 1, 1.5, 0.8), seed = 21)
  for (method in c("REML", "PM")) {
    ref <- fit_random_groups(y ~ g, data = d, method = method)
    for (scale in c(1e-110, 1e110, 1e-300, 1e150)) {
      fit <- fit_random_groups(d$y * scale, g = d$g, method = method)
      expect_equal(fit$mu / scale, ref$mu, tolerance = 1e-12)
      expect_equal(unname(confint(fit)[1L, ]) / scale, unname(confint(ref)[1L, ]), tolerance = 1e-12)
      expect_equal(fit$I2, ref$I2, tolerance = 1e-9)
      expect_equal(fit$lr, ref$lr, tolerance = 1e-8)
      # variances of 1e-600 are not doubles
      if (scale > 1e-200) {
        expect_equal(fit$tau2 / scale / scale, ref$tau2, tolerance = 1e-9)
        expect_equal(unname(fit$sigma2) / scale / scale, unname(ref$sigma2), tolerance = 1e-9)
        expect_equal(unname(confint(fit)[2L, ]) / scale / scale, unname(confint(ref)[2L, ]), tolerance = 1e-7)
      }
    }
  }
  est <- c(0.3, -0.2, 0.8, 0.1, 0.5)
  v <- c(0.04, 0.09, 0.2, 0.05, 0.1)
  k1 <- fit_random_groups(estimates = est, variances = v)
  k2 <- fit_random_groups(estimates = est * 1e-110, variances = v * 1e-220)
  expect_equal(k2$tau2 / 1e-220, k1$tau2, tolerance = 1e-9)
  expect_equal(k2$mu / 1e-110, k1$mu, tolerance = 1e-12)
})

test_that("a held tau2 fits at any units, and one beyond the range of doubles against the data is refused", {
  d <- sim_groups(c(4, 6, 5, 3), tau = 0.7, sd = c(1, 2, 0.5, 1), seed = 22)
  for (method in c("REML", "ML")) {
    ref <- fit_random_groups(y ~ g, data = d, method = method, tau2 = 0)
    # the square of the data's scale underflows below 1e-154 and overflows above 1e154
    for (scale in c(1e-170, 1e-300, 1e160)) {
      fit <- fit_random_groups(d$y * scale, g = d$g, method = method, tau2 = 0)
      expect_equal(fit$mu / scale, ref$mu, tolerance = 1e-12)
      # the (restricted) likelihood of N (or N - 1) observations in other units
      units <- length(d$y) - (method == "REML")
      expect_equal(as.numeric(logLik(fit)) + units * log(scale), as.numeric(logLik(ref)), tolerance = 1e-10)
    }
  }
  expect_error(fit_random_groups(d$y * 1e-310, g = d$g, tau2 = 0.3),
               "fit_random_groups\\(\\): 'tau2' is 0.3, beyond the range of doubles against the data")
})

test_that("a matrix response fits every feature as the single-response fit does, in columns or rows", {
  set.seed(31)
  g <- factor(rep(c("a", "b", "c", "d"), times = c(5, 6, 6, 7)))
  Y <- matrix(stats::rnorm(24 * 6), 24, 6, dimnames = list(NULL, sprintf("f%d", 1:6)))
  Y[, 1:3] <- Y[, 1:3] + stats::rnorm(12, sd = 2)[as.integer(g) + rep(c(0, 4, 8), each = 24)]
  Y[, 6] <- Y[, 6] * 1e100
  for (method in c("REML", "ML", "DL")) {
    many <- fit_random_groups(Y, g = g, method = method, profile = TRUE)
    rows <- fit_random_groups(t(Y), g = g, method = method, features = "rows")
    for (j in seq_len(ncol(Y))) {
      one <- fit_random_groups(Y[, j], g = g, method = method)
      expect_equal(unname(many$mu[j]), one$mu, tolerance = 1e-12)
      expect_equal(unname(many$tau2[j]), one$tau2, tolerance = 1e-10)
      expect_equal(unname(many$sigma2[, j]), unname(one$sigma2), tolerance = 1e-10)
      expect_equal(unname(many$ci_means[j, ]), unname(one$ci_means), tolerance = 1e-12)
      expect_equal(unname(many$lr_p[j]), one$lr_p, tolerance = 1e-8)
      if (!is.null(one$tau2_profile)) expect_equal(unname(many$tau2_profile[j, ]), unname(one$tau2_profile), tolerance = 1e-8)
      expect_equal(unname(rows$mu[j]), one$mu, tolerance = 1e-12)
    }
  }
  s <- summary(fit_random_groups(Y, g = g), sort = TRUE)
  expect_identical(nrow(s), 6L)
  expect_false(is.unsorted(s$LR.p.value))
  flat <- Y
  flat[g == "b", 2] <- 1
  expect_warning(fl <- fit_random_groups(flat, g = g), "1 of 6 features have a group with no spread")
  expect_true(is.na(fl$mu[2]) && all(!is.na(fl$mu[-2])))
  expect_true(all(is.na(fl$welch[2, c("F", "df2", "p.value")])) && !anyNA(fl$welch[-2, ]))
})

test_that("Welch's test of the group means is oneway.test()'s, and welch_columns()' for every feature", {
  set.seed(23)
  g <- factor(rep(c("a", "b", "c", "d", "e"), c(3, 4, 6, 2, 5)))
  for (units in c(1e-120, 1, 1e120)) {
    y <- units * (stats::rnorm(20, sd = c(1, 3, 0.5, 2, 1)[g]) + c(0, 1, 0, 2, 1)[g])
    ref <- stats::oneway.test(y ~ g, data.frame(y, g))
    w <- fit_random_groups(y, g = g)$welch
    expect_equal(c(w$F, w$df1, w$df2, w$p.value),
                 unname(c(ref$statistic, ref$parameter, ref$p.value)), tolerance = 1e-12, label = format(units))
  }
  # the robust locations and their variances, and group summaries
  Y <- matrix(stats::rnorm(20 * 40), 20) * rep(c(1e-80, 1, 1e80, 3), each = 200)
  sizes <- tabulate(g)
  for (robust in c("none", "huber")) {
    fit <- suppressWarnings(fit_random_groups(Y, g = g, robust = robust))
    core <- vekra:::oneway_core(Y, as.integer(g), 5L, sizes, "reml", robust, 1.5, list(tol = 1e-10, maxit = 200L), FALSE)
    v <- if (robust == "none") core$rss / (sizes - 1) / sizes else core$var_means
    ref <- vekra:::welch_columns(core$means, v, sizes)
    for (nm in names(ref)) expect_equal(fit$welch[[nm]], ref[[nm]], tolerance = 1e-13, label = paste(robust, nm))
  }
  s <- fit_random_groups(means = tapply(Y[, 1], g, mean), sds = tapply(Y[, 1], g, stats::sd), sizes = sizes)
  expect_equal(unlist(s$welch), unlist(fit_random_groups(Y[, 1], g = g)$welch), tolerance = 1e-13)
  expect_null(fit_random_groups(estimates = 1:3, variances = c(1, 2, 1))$welch)
})

test_that("tau2 = 0 is the estimate when the means agree, and converged means the estimating equations hold", {
  set.seed(41)
  g <- factor(rep(letters[1:6], each = 5))
  y <- stats::rnorm(30, sd = c(1, 2, 1, 3, 1, 2)[g])
  y <- y - stats::ave(y, g) + 5      # every group mean 5: no spread between groups
  fit <- fit_random_groups(y, g = g)
  expect_identical(fit$tau2, 0)
  expect_true(fit$converged)
  expect_lte(fit$score0, 0)
  expect_identical(fit$lr, 0)
  expect_identical(fit$lr_p, 1)
  # with the interior estimate, the REML score in each parameter vanishes
  d <- sim_groups(c(5, 7, 4, 6, 8), tau = 2, sd = c(1, 2, 1, 0.5, 1.5), seed = 5)
  fit <- fit_random_groups(y ~ g, data = d)
  s <- fit$scaled
  st <- vekra:::re_state(s, fit$tau2 / s$scale^2, matrix(fit$sigma2 / s$scale^2), TRUE)
  step <- vekra:::re_step(s, st, TRUE, TRUE)
  expect_lt(max(abs(c(step$g_t, step$g_l))), 1e-6)
  # one iteration cannot get there: the fit says so
  expect_warning(short <- fit_random_groups(y ~ g, data = d, maxit = 1), "estimating equations do not hold")
  expect_false(short$converged)
})

test_that("seeded coverage of the default interval for mu and of the prediction interval", {
  # 400 replicates a design (Monte Carlo SE 0.011 at 0.95): 3 per group with
  # standard deviations 1 to 16 and tau2 = sigma-bar^2, where the
  # Knapp-Hartung interval covers least; K = 5 with tau2 = 0 and 16-fold
  # standard deviations, where Student's t on K - 1 df covered 0.99; equal
  # variances, where Student's t is exact
  designs <- list(
    list(K = 10, n = 3, sd_ratio = 16, ratio = 1, seed = 51, knha_short = TRUE),
    list(K = 5, n = 5, sd_ratio = 16, ratio = 0, seed = 52, knha_short = FALSE),
    list(K = 5, n = 3, sd_ratio = 1, ratio = 0.25, seed = 53, knha_short = FALSE)
  )
  R <- 400
  se <- sqrt(0.95 * 0.05 / R)
  for (ds in designs) {
    set.seed(ds$seed)
    K <- ds$K
    sizes <- rep(ds$n, K)
    sd <- exp(seq(0, log(ds$sd_ratio), length.out = K))
    tau2 <- ds$ratio * mean(sd^2 / sizes)
    g <- factor(rep(seq_len(K), sizes))
    Y <- matrix(stats::rnorm(K * R, sd = sqrt(tau2)), K, R)[as.integer(g), ] +
      matrix(stats::rnorm(sum(sizes) * R, sd = sd[g]), sum(sizes), R)
    fit <- suppressWarnings(fit_random_groups(Y, g = g))
    new <- stats::rnorm(R, sd = sqrt(tau2))
    covered <- fit$ci_means[, 1] <= 0 & 0 <= fit$ci_means[, 2]
    t_interval <- abs(fit$mean_of_means) <= stats::qt(0.975, K - 1) * fit$se_mean_of_means
    predicted <- fit$pi_means[, 1] <= new & new <= fit$pi_means[, 2]
    knha <- fit$ci_knha[, 1] <= 0 & 0 <= fit$ci_knha[, 2]
    label <- sprintf("K = %d, n = %d, sd ratio %d, tau2 ratio %g", K, ds$n, ds$sd_ratio, ds$ratio)
    expect_gt(mean(covered), 0.93 - 2 * se, label = label)
    expect_lt(mean(covered), 0.97 + 2 * se, label = label)
    if (ds$ratio == 0) expect_gt(mean(t_interval), 0.975, label = label)
    if (K >= 10) expect_gt(mean(predicted), 0.93, label = label)
    # the reason for the default: the Knapp-Hartung interval falls short here
    if (ds$knha_short) expect_lt(mean(knha), 0.90, label = label)
  }
})

test_that("methods: coef, vcov, confint, predict, ranef, tidy, glance, augment, print and the forest plot", {
  d <- sim_groups(c(4, 6, 5, 7, 3, 5), tau = 1, sd = c(1, 0.5, 1.5, 1, 2, 0.8), seed = 61)
  fit <- fit_random_groups(y ~ g, data = d)
  K <- 6
  expect_identical(names(coef(fit))[1:2], c("mu", "tau2"))
  expect_equal(dim(vcov(fit)), c(K + 2, K + 2))
  expect_equal(sqrt(diag(vcov(fit)))[-(1:2)], stats::setNames(fit$se_sigma2, sprintf("sigma2[%s]", names(fit$sigma2))),
               tolerance = 1e-8)
  expect_equal(sqrt(vcov(fit)[2, 2]), fit$se_tau2, tolerance = 1e-8)
  ci <- confint(fit)
  expect_identical(rownames(ci)[1:2], c("mu", "tau2"))
  expect_true(ci[2, 1] <= fit$tau2 && fit$tau2 <= ci[2, 2])
  expect_true(all(ci[-(1:2), 1] < fit$sigma2 & fit$sigma2 < ci[-(1:2), 2]))
  wide <- confint(fit, level = 0.99)
  expect_true(all(wide[, 1] <= ci[, 1] & ci[, 2] <= wide[, 2]))
  expect_equal(unname(confint(fit, "tau2", tau2.type = "Q")[1, ]), unname(fit$tau2_q))
  # the default interval is the t interval of the mean of the group means,
  # with the critical value of the t statistic when the group means have
  # the variances s_k^2 / n_k + tau2, over 1000 draws from seed 1: tau2 the
  # larger of REML's and the Q-profile's median-unbiased estimate, the
  # log s_k^2 (less their bias) shrunk toward their mean by the part of
  # their spread that their sampling noise does not explain (all of it in
  # the first data set, about half in the second)
  default_interval <- function(d, fit) {
    m <- tapply(d$y, d$g, mean)
    K <- length(m)
    n <- tabulate(d$g)
    qw <- tapply(d$y, d$g, stats::var) / n
    lv <- log(tapply(d$y, d$g, stats::var)) - digamma((n - 1) / 2) + log((n - 1) / 2)
    keep <- max(0, 1 - mean(trigamma((n - 1) / 2)) / stats::var(lv))
    moderated <- exp(mean(lv) + keep * (lv - mean(lv))) / n
    Q_at <- function(T) {
      w <- 1 / (qw + T)
      sum(w * (m - sum(w * m) / sum(w))^2)
    }
    med <- stats::qchisq(0.5, K - 1)
    tau2_med <- if (Q_at(0) <= med) 0 else stats::uniroot(function(T) Q_at(T) - med, c(0, 100 * stats::var(m)), tol = 1e-14)$root
    root <- sqrt(moderated + max(fit$tau2, tau2_med))
    z <- vekra:::with_seed(1L, matrix(stats::rnorm(K * 1000), 1000, K))
    x <- z * rep(root, each = 1000)
    crit <- sort(abs(rowMeans(x)) / (apply(x, 1L, stats::sd) / sqrt(K)))[950]
    list(ci = mean(m) + c(-1, 1) * crit * stats::sd(m) / sqrt(K), keep = keep)
  }
  ref <- default_interval(d, fit)
  expect_equal(unname(ci[1, ]), ref$ci, tolerance = 1e-8)
  wide <- sim_groups(c(4, 6, 5, 7, 3, 5, 8, 4), tau = 0.3, sd = 2^(0:7 / 2), seed = 62)
  wide_fit <- fit_random_groups(y ~ g, data = wide)
  ref <- default_interval(wide, wide_fit)
  expect_gt(ref$keep, 0.3)
  expect_equal(unname(confint(wide_fit)[1, ]), ref$ci, tolerance = 1e-8)
  m <- tapply(d$y, d$g, mean)
  kh <- confint(fit, type = "knha")[1, ]
  expect_equal(mean(kh), fit$mu)
  # shrunken means lie between each group mean and mu
  re <- vekra:::ranef.vekra_randomfit(fit)
  expect_true(all((re$mean - fit$mu) * (re$mean - m) <= 0))
  expect_equal(predict(fit, c("g02", "g05"))[, "fit"], re$mean[c(2, 5)], ignore_attr = TRUE)
  pr <- predict(fit)
  expect_equal(unname(pr[, c("lwr", "upr")]), unname(fit$pi_means))
  expect_gt(diff(fit$pi_means), diff(ci[1, ]))
  expect_error(predict(fit, "zz"), "predict\\(\\): 'newdata' holds the unknown group \"zz\"")
  skip_if_not_installed("nlme")
  expect_equal(nlme::fixef(fit), c(mu = fit$mu))
  expect_equal(nlme::ranef(fit)$mean, re$mean)
  skip_if_not_installed("generics")
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(td$term[1], "mu")
  expect_equal(td$conf.low, unname(ci[, 1]))
  gl <- generics::glance(fit)
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
  au <- generics::augment(fit)
  expect_equal(au$.fitted, re$mean[as.integer(d$g)])
  expect_output(print(fit), "mu   =")
  expect_output(print(summary(fit)), "Tests of tau2 = 0")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("the formula interface takes subset and na.action as lm() does, and features in rows", {
  d <- sim_groups(c(4, 5, 6, 4), tau = 1, sd = c(1, 2, 1, 0.5), seed = 81)
  d$y[c(2, 9)] <- NA
  complete <- d[!is.na(d$y), ]
  fit <- fit_random_groups(y ~ g, data = d)
  expect_identical(fit$N, nrow(complete))
  expect_equal(coef(fit), coef(fit_random_groups(complete$y, g = complete$g)))
  expect_error(fit_random_groups(y ~ g, data = d, na.action = na.fail), "missing values")
  part <- fit_random_groups(y ~ g, data = d, subset = g != "g04")
  expect_identical(names(part$means), c("g01", "g02", "g03"))
  expect_equal(part$mu, fit_random_groups(y ~ g, data = complete[complete$g != "g04", ])$mu)
  Y <- rbind(f1 = complete$y, f2 = rev(complete$y))
  g <- complete$g
  rows <- fit_random_groups(Y ~ g, features = "rows")
  expect_equal(unname(rows$mu), c(fit$mu, fit_random_groups(rev(complete$y), g = g)$mu))
  expect_identical(names(rows$mu), c("f1", "f2"))
})

test_that("robust fits resist a gross error that moves the least-squares fit", {
  d <- sim_groups(c(8, 8, 8, 8, 8), tau = 0.5, sd = rep(1, 5), seed = 71)
  ls0 <- fit_random_groups(y ~ g, data = d)
  d$y[3] <- d$y[3] + 60
  ls <- fit_random_groups(y ~ g, data = d)
  # the gross error moves its group's mean by 7.5 and the mean of the means by 1.5
  for (robust in c("huber", "biweight")) {
    rob <- fit_random_groups(y ~ g, data = d, robust = robust)
    expect_lt(abs(rob$means[["g01"]] - ls0$means[["g01"]]), 0.5)
    expect_lt(abs(rob$mean_of_means - ls0$mean_of_means), 0.1)
    expect_gt(abs(ls$mean_of_means - ls0$mean_of_means), 1)
    expect_error(logLik(rob), "a robust fit has no likelihood")
  }
})

test_that("bad input is refused naming the function and the argument", {
  d <- data.frame(y = c(1, 2, 3, 4, 5, 6, 7), g = c("a", "a", "b", "b", "c", "c", "d"))
  cases <- list(
    list(quote(fit_random_groups(y ~ g, data = d)), "'g' has 1 observation in group \"d\""),
    list(quote(fit_random_groups(y ~ g, data = d[1:2, ])), "'g' has 1 group"),
    list(quote(fit_random_groups(y ~ g, data = d[1:6, ], method = "XX")), "'method' is \"XX\""),
    list(quote(fit_random_groups(y ~ g, data = d[1:6, ], level = 2)), "'level' is 2"),
    list(quote(fit_random_groups(y ~ g, data = d[1:6, ], tau2 = -1)), "'tau2' is -1"),
    list(quote(fit_random_groups(y ~ g, data = d[1:6, ], method = "DL", tau2 = 0)), "'tau2' is given with a moment method"),
    list(quote(fit_random_groups(1:6)), "'g' is missing"),
    list(quote(fit_random_groups()), "'y' is missing and no summaries are given"),
    list(quote(fit_random_groups(means = 1:3, sds = c(1, 1, 1))), "'sizes' is missing"),
    list(quote(fit_random_groups(means = 1:3, sds = c(1, 0, 1), sizes = c(3, 3, 3))), "'sds'\\[2\\] is 0"),
    list(quote(fit_random_groups(means = 1:3, sds = c(1, 1, 1), sizes = c(3, 1, 3))), "'sizes'\\[2\\] is 1"),
    list(quote(fit_random_groups(estimates = 1:3, variances = c(1, -1, 1))), "'variances'\\[2\\] is -1"),
    list(quote(fit_random_groups(estimates = 1:3, variances = 1:2)), "'variances' has 2 elements"),
    list(quote(fit_random_groups(estimates = 1:3, variances = c(1, 1, 1), robust = "huber")), "'robust' is \"huber\""),
    list(quote(fit_random_groups(c(1, 1, 2, 2, 3, 3), g = c("a", "a", "b", "b", "c", "c"))), "group \"a\" has no spread")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), paste0("^fit_random_groups\\(\\): .*", cs[[2]]), label = deparse1(cs[[1]]))
  }
  fit <- fit_random_groups(estimates = c(1, 2, 4), variances = c(1, 1, 1), method = "DL")
  expect_error(logLik(fit), "logLik\\(\\): 'object' is a DL fit")
  expect_error(confint(fit, tau2.type = "profile"), "confint\\(\\): 'tau2.type' is \"profile\"")
})
