# fit_hetero_lm(): the linear model with log-linear variances, against
# nlme::gls() with the matching variance functions (ML and REML), against
# the profile likelihood written here from its definition, and by
# simulation where the theory is approximate.

# gls run to its tightest: optim (whose relative tolerance is msTol) from
# gls's own first estimate, a second time.
gls_tight <- function(formula, data, weights, method) {
  ctl <- nlme::glsControl(tolerance = 1e-12, msTol = 1e-15, maxIter = 500, msMaxIter = 1000, opt = "optim")
  ref <- nlme::gls(formula, data = data, weights = weights, method = method, control = ctl)
  nlme::gls(formula, data = data, weights = ref$modelStruct$varStruct, method = method, control = ctl)
}
# gls's fitted log variances log(sigma^2 g_i^2) projected on Z: gamma in
# this package's parameterization
gls_gamma <- function(ref, Z) {
  eta <- 2 * log(ref$sigma) - 2 * log(nlme::varWeights(ref$modelStruct$varStruct))
  qr.coef(qr(Z), eta)
}
# the profile (restricted) log-likelihood in gamma, from its definition
profile_loglik <- function(gamma, y, X, Z, reml) {
  w <- exp(-drop(Z %*% gamma))
  r <- lm.wfit(X, y, w)$residuals
  ll <- sum(dnorm(r, 0, sqrt(1 / w), log = TRUE))
  if (reml) ll <- ll + ncol(X) / 2 * log(2 * pi) - 0.5 * c(determinant(crossprod(X, X * w))$modulus)
  ll
}
# covariance entries relative to the standard deviations
cov_gap <- function(A, B) max(abs(A - B) / sqrt(outer(diag(B), diag(B))))

sim_data <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n, 0, 2), g = gl(3, 1, n, labels = c("a", "b", "c")))
  d$y <- 1 + d$x - 0.5 * (d$g == "c") + rnorm(n, sd = exp((c(0, 1, -0.5)[d$g] + 0.8 * d$x) / 2))
  d
}

gls_cases <- function() {
  skip_if_not_installed("nlme")
  orth <- as.data.frame(nlme::Orthodont)
  sim <- sim_data(240, 21)
  list(
    list(name = "cars, varExp", data = cars, formula = dist ~ speed, variance = ~ speed,
         weights = nlme::varExp(form = ~ speed)),
    list(name = "Orthodont, varIdent", data = orth, formula = distance ~ age + Sex, variance = ~ Sex,
         weights = nlme::varIdent(form = ~ 1 | Sex)),
    list(name = "Orthodont, varComb", data = orth, formula = distance ~ age * Sex, variance = ~ Sex + age,
         weights = nlme::varComb(nlme::varIdent(form = ~ 1 | Sex), nlme::varExp(form = ~ age))),
    list(name = "simulated, varComb", data = sim, formula = y ~ x + g, variance = ~ g + x,
         weights = nlme::varComb(nlme::varIdent(form = ~ 1 | g), nlme::varExp(form = ~ x)))
  )
}

test_that("ML and REML fits agree with nlme::gls in coefficients, variances, logLik and vcov", {
  for (cs in gls_cases()) for (method in c("ML", "REML")) {
    label <- paste(cs$name, method)
    fit <- fit_hetero_lm(cs$formula, cs$variance, data = cs$data, method = method, small_sample = TRUE)
    ref <- gls_tight(cs$formula, cs$data, cs$weights, method)
    expect_true(fit$converged, label = label)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-6, label = label)
    Z <- model.matrix(cs$variance, cs$data)
    expect_equal(coef(fit, "variance"), gls_gamma(ref, Z), tolerance = 1e-6, label = label)
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(ref))), 1e-8)
    expect_identical(attr(logLik(fit), "df"), attr(logLik(ref), "df"))
    expect_equal(BIC(fit), BIC(ref), tolerance = 1e-10, label = label)
    expect_lt(cov_gap(vcov(fit), vcov(ref)), 1e-6)
    # gls's ML covariance carries n / (n - p); the inverse information does not
    n <- nrow(cs$data)
    p <- length(coef(ref))
    plain <- fit_hetero_lm(cs$formula, cs$variance, data = cs$data, method = method)
    expect_equal(vcov(plain), vcov(fit) / if (method == "ML") n / (n - p) else 1, tolerance = 1e-12)
    expect_equal(unname(fitted(fit)), as.vector(fitted(ref)), tolerance = 1e-6)
    expect_equal(unname(residuals(fit, "pearson")), as.vector(residuals(ref, "pearson")), tolerance = 1e-6)
    expect_equal(unname(predict(fit, cs$data[c(2, 9), ])), as.vector(predict(ref, cs$data[c(2, 9), ])),
                 tolerance = 1e-6)
    expect_equal(unname(predict(fit, type = "variance")),
                 unname((ref$sigma / nlme::varWeights(ref$modelStruct$varStruct))^2), tolerance = 1e-6)
  }
})

test_that("the variance coefficients' covariance is the inverse observed profile information", {
  sim <- sim_data(150, 22)
  cases <- list(list(data = cars, formula = dist ~ speed, variance = ~ speed),
                list(data = sim, formula = y ~ x + g, variance = ~ g + x))
  for (cs in cases) for (reml in c(FALSE, TRUE)) {
    fit <- fit_hetero_lm(cs$formula, cs$variance, data = cs$data, method = if (reml) "REML" else "ML")
    y <- model.response(model.frame(cs$formula, cs$data))
    X <- model.matrix(cs$formula, cs$data)
    Z <- model.matrix(cs$variance, cs$data)
    nll <- function(g) -profile_loglik(g, y, X, Z, reml)
    expect_equal(as.numeric(logLik(fit)), -nll(coef(fit, "variance")), tolerance = 1e-12)
    # central differences of a smooth function: about 1e-6 relative
    ref <- solve(optimHess(coef(fit, "variance"), nll, control = list(ndeps = rep(1e-4, ncol(Z)))))
    expect_lt(cov_gap(vcov(fit, "variance"), ref), 1e-4)
  }
})

test_that("anova() is the likelihood-ratio test of gls; confint() uses t with n - p df", {
  skip_if_not_installed("nlme")
  d <- sim_data(200, 23)
  f0 <- fit_hetero_lm(y ~ x + g, ~ 1, data = d)
  f1 <- fit_hetero_lm(y ~ x + g, ~ x, data = d)
  f2 <- fit_hetero_lm(y ~ x + g, ~ g + x, data = d)
  r0 <- gls_tight(y ~ x + g, d, NULL, "ML")
  r1 <- gls_tight(y ~ x + g, d, nlme::varExp(form = ~ x), "ML")
  r2 <- gls_tight(y ~ x + g, d, nlme::varComb(nlme::varIdent(form = ~ 1 | g), nlme::varExp(form = ~ x)), "ML")
  a <- anova(f2, f0, f1)   # sorted by degrees of freedom
  ref <- anova(r0, r1, r2)
  expect_identical(rownames(a), c("f0", "f1", "f2"))
  expect_equal(a$L.Ratio[-1], ref$L.Ratio[-1], tolerance = 1e-6)
  expect_equal(a$`Pr(>Chisq)`[-1], ref$`p-value`[-1], tolerance = 1e-5)
  expect_equal(a$AIC, ref$AIC, tolerance = 1e-8)
  # the constant-variance fit is lm()
  lmfit <- lm(y ~ x + g, d)
  expect_equal(coef(f0), coef(lmfit), tolerance = 1e-10)
  expect_equal(as.numeric(logLik(f0)), as.numeric(logLik(lmfit)), tolerance = 1e-10)
  fs <- fit_hetero_lm(y ~ x + g, ~ g + x, data = d, small_sample = TRUE)
  iv <- nlme::intervals(r2, level = 0.9, which = "coef")$coef
  # gls's intervals use t on n - p df, df = "residual" here
  expect_equal(unname(confint(fs, level = 0.9, df = "residual")), unname(iv[, c("lower", "upper")]), tolerance = 1e-6)
  expect_equal(confint(fs, "x", level = 0.9), confint(fs, 2, level = 0.9))
  # the variance part: normal quantiles around the estimates
  ci <- confint(f2, part = "variance")
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.975) * sqrt(diag(vcov(f2, "variance")))))
  # one fit: the restricted likelihood ratio of each variance term against
  # the fit without it, for an ML fit as for a REML one
  one <- anova(f2)
  reml <- function(v) fit_hetero_lm(y ~ x + g, v, data = d, method = "REML")
  lr <- c(g = anova(reml(~ x), reml(~ g + x))$L.Ratio[2], x = anova(reml(~ g), reml(~ g + x))$L.Ratio[2])
  expect_identical(rownames(one), c("g", "x"))
  expect_equal(one$L.Ratio, unname(lr), tolerance = 1e-7)
  expect_equal(anova(reml(~ g + x))$L.Ratio, unname(lr), tolerance = 1e-7)
  # p-values of the ratio divided by its Bartlett factor, which exceeds 1
  expect_true(all(one$Bartlett > 1))
  expect_equal(one$`Pr(>Chisq)`, pchisq(unname(lr) / one$Bartlett, c(2, 1), lower.tail = FALSE), tolerance = 1e-7)
  wald <- anova(f2, test = "Wald")
  expect_equal(wald$Chisq[2], unname(coef(f2, "variance")[["x"]]^2 / vcov(f2, "variance")["x", "x"]))
  expect_error(anova(f0), "^anova\\(\\): 'object' has a constant variance model")
  expect_error(anova(f0, fit_hetero_lm(y ~ x, ~ x, data = d[-1, ])), "fitted to other data")
  expect_error(anova(fit_hetero_lm(y ~ x + g, ~ x, data = d, method = "REML"),
                     fit_hetero_lm(y ~ x, ~ x, data = d, method = "REML")), "another mean model")
})

test_that("an ill-conditioned mean design gives the weighted least-squares fit of lm.wfit", {
  # raw powers of x in 1..50: the normal equations' condition number is far
  # beyond 1e8, so the QR decomposition is used; centred powers are solved
  # by the normal equations with one refinement step
  set.seed(29)
  x <- rep(seq(1, 50, length.out = 100), 2)
  d <- data.frame(x = x, y = 1 + 0.1 * x + rnorm(200, sd = exp((-1 + 0.04 * x) / 2)))
  cases <- list(y ~ poly(x, 4, raw = TRUE), y ~ I(x - 25) + I((x - 25)^2))
  for (f in cases) {
    fit <- fit_hetero_lm(f, ~ x, data = d)
    w <- 1 / fit$sigma2
    ref <- lm.wfit(model.matrix(f, d), d$y, w)
    expect_equal(unname(coef(fit)), unname(ref$coefficients), tolerance = 1e-9)
    expect_lt(max(abs(crossprod(model.matrix(f, d), w * residuals(fit))) /
                  sqrt(colSums(model.matrix(f, d)^2 * w))), 1e-8)
  }
})

test_that("subset and na.action act on both models; predictions take new data", {
  d <- sim_data(120, 24)
  d$x[5] <- NA
  d$y[9] <- NA
  fit <- fit_hetero_lm(y ~ x, ~ g, data = d, subset = g != "c" | x > 0.2, na.action = na.exclude)
  keep <- with(d, !is.na(x) & !is.na(y) & (g != "c" | x > 0.2))
  direct <- fit_hetero_lm(y ~ x, ~ g, data = d[keep, ])
  expect_equal(coef(fit), coef(direct), tolerance = 1e-12)
  expect_equal(coef(fit, "variance"), coef(direct, "variance"), tolerance = 1e-12)
  expect_identical(nobs(fit), sum(keep))
  # na.exclude pads the per-row results with NA
  expect_length(residuals(fit), sum(keep) + sum(is.na(d$x) | is.na(d$y)))
  expect_true(is.na(residuals(fit)[["9"]]))
  new <- data.frame(x = c(0.1, 1.9), g = c("c", "b"))
  p <- predict(fit, new, type = "variance", se.fit = TRUE)
  gam <- coef(direct, "variance")
  expect_equal(unname(p$fit), unname(exp(c(gam[1] + gam[3], gam[1] + gam[2]))), tolerance = 1e-12)
  Zn <- cbind(1, c(0, 1), c(1, 0))
  expect_equal(unname(p$se.fit), unname(p$fit * sqrt(rowSums((Zn %*% vcov(direct, "variance")) * Zn))), tolerance = 1e-12)
  pm <- predict(fit, new, se.fit = TRUE)
  expect_equal(unname(pm$fit), drop(cbind(1, new$x) %*% coef(direct)), tolerance = 1e-12)
  expect_identical(unname(predict(fit, new, se.fit = TRUE, df = "residual")$df), rep(as.double(fit$df.residual), 2))
})

test_that("tidy() and glance() follow the broom convention through the generics package", {
  skip_if_not_installed("generics")
  d <- sim_data(100, 25)
  fit <- fit_hetero_lm(y ~ x, ~ g, data = d)
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(td), c("component", "term", "estimate", "std.error", "statistic", "p.value",
                                "conf.low", "conf.high"))
  expect_identical(td$component, rep(c("mean", "variance"), c(2, 3)))
  s <- summary(fit)
  expect_equal(td$estimate, unname(c(s$mean[, 1], s$variance[, 1])))
  expect_equal(td$p.value, unname(c(s$mean[, 4], s$variance[, 4])))
  expect_equal(td$conf.low[1:2], unname(confint(fit)[, 1]))
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
  expect_equal(gl$BIC, BIC(fit))
})

test_that("data without information for a parameter are errors naming the argument", {
  d <- data.frame(x = c(1, 2, 3, 4, 5, 6, 7, 8), g = factor(c("a", "a", "a", "b", "b", "b", "b", "c")))
  d$y <- c(1.2, 1.9, 3.4, 3.8, 5.3, 5.9, 7.4, 8.1)
  d$z <- 2 * d$x
  cases <- list(
    list(quote(fit_hetero_lm(y ~ x, data = transform(d, y = replace(y, 2, Inf)))),
         "'formula' the response 'y' has 1 infinite value"),
    list(quote(fit_hetero_lm(y ~ x, ~ x, data = transform(d, x = replace(x, 3, -Inf)))),
         "'formula' column 'x' has 1 infinite value"),
    list(quote(fit_hetero_lm(y ~ 1, ~ x, data = transform(d, x = replace(x, 3, Inf)))),
         "'variance' column 'x' has 1 infinite value"),
    list(quote(fit_hetero_lm(y ~ x + z, data = d)), "'formula' gives a mean design of rank 2 with 3 columns \\(aliased: 'z'\\)"),
    list(quote(fit_hetero_lm(y ~ x, ~ x + z, data = d)), "'variance' gives a variance design of rank 2 with 3 columns"),
    list(quote(fit_hetero_lm(y ~ g + x, data = d[c(1, 4, 8), ])), "'formula' gives a mean design of 4 columns for 3 observations"),
    list(quote(fit_hetero_lm(I(1 + 2 * x) ~ x, data = d)), "'formula' fits the response exactly"),
    # group c has one observation and its own mean: its residual is 0 and
    # its variance would go to 0
    list(quote(fit_hetero_lm(y ~ g, ~ g, data = d)), "'variance' gives a design of rank 2 < 3"),
    list(quote(fit_hetero_lm(y ~ x, ~ x, data = d, robust = "huber", method = "REML")), "'method' is \"REML\" with a robust fit"),
    list(quote(fit_hetero_lm(y ~ x, ~ x, data = d, robust = "tukey")), "'robust' is \"tukey\""),
    list(quote(fit_hetero_lm(y ~ x, y ~ x, data = d)), "'variance' is a formula with a response"),
    list(quote(fit_hetero_lm(~ x, data = d)), "'formula' is a one-sided formula"),
    list(quote(fit_hetero_lm(y ~ x, data = d, tol = -1)), "'tol' is -1")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), paste0("^fit_hetero_lm\\(\\): ", cs[[2]]), label = deparse(cs[[1]]))
  }
  expect_warning(fit <- fit_hetero_lm(dist ~ speed, ~ speed, data = cars, maxit = 1), "no convergence in 1 iterations")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 1L)
})

test_that("robust fits solve their estimating equations and resist outliers", {
  psi <- list(huber = function(z) pmin(pmax(z, -2.5), 2.5),
              biweight = function(z) ifelse(abs(z) <= 6, z * (1 - (z / 6)^2)^2, 0))
  a2 <- c(huber = 0.986997227660, biweight = 0.812378709835)  # checked in test-varmodel-fit.R
  clean <- sim_data(400, 26)
  dirty <- clean
  out <- c(3, 50, 77, 120, 160, 201, 230, 299, 333, 390)   # 2.5% gross errors
  dirty$y[out] <- dirty$y[out] + c(40, -35, 60, 45, -50, 38, 70, -42, 55, 48)
  X <- model.matrix(~ x + g, clean)
  Z <- model.matrix(~ g + x, clean)
  ml_clean <- fit_hetero_lm(y ~ x + g, ~ g + x, data = clean)
  ml_dirty <- fit_hetero_lm(y ~ x + g, ~ g + x, data = dirty)
  for (method in c("huber", "biweight")) {
    fit <- fit_hetero_lm(y ~ x + g, ~ g + x, data = dirty, robust = method)
    expect_true(fit$converged)
    z <- residuals(fit) / sqrt(fit$sigma2 * a2[[method]])
    expect_lt(max(abs(crossprod(X, psi[[method]](z) / sqrt(fit$sigma2)))), 1e-6)
    expect_lt(max(abs(crossprod(Z, psi[[method]](z) * z - 1))), 1e-6)
    # the outliers pull the ML fit 18 standard errors away from the ML fit
    # without them (14 for the mean); the biweight rejects them and stays
    # within one. Huber's psi(z) z grows linearly in |z|, so gross errors
    # still pull its variances (though less than ML's), while its mean
    # moves a fifth as far as ML's.
    se <- sqrt(diag(vcov(ml_clean, "variance")))
    seb <- sqrt(diag(vcov(ml_clean)))
    dist <- function(f) c(variance = max(abs(coef(f, "variance") - coef(ml_clean, "variance")) / se),
                          mean = max(abs(coef(f) - coef(ml_clean)) / seb))
    ml <- dist(ml_dirty)
    expect_true(all(ml > 10))
    if (method == "biweight") {
      expect_true(all(dist(fit) < 1))
    } else {
      expect_lt(dist(fit)[["mean"]], ml[["mean"]] / 3)
      expect_lt(dist(fit)[["variance"]], ml[["variance"]])
    }
    expect_error(logLik(fit), "no likelihood")
  }
})

test_that("the standard errors match the spread of the estimates over replications", {
  # heteroscedastic normal data, n = 60: the reported standard errors of
  # the slope and the variance trend against their empirical spread, and
  # the coverage of the t intervals (300 replications: a binomial standard
  # error of 1.3% on the coverage)
  set.seed(27)
  n <- 60
  x <- seq(0, 2, length.out = n)
  est <- replicate(300, {
    y <- 1 + 2 * x + rnorm(n, sd = exp((-0.5 + 1.2 * x) / 2))
    ml <- fit_hetero_lm(y ~ x, ~ x, data = data.frame(x, y), method = "REML")
    hub <- fit_hetero_lm(y ~ x, ~ x, data = data.frame(x, y), robust = "huber")
    ci <- confint(ml, "x")
    c(b = coef(ml)[[2]], seb = sqrt(vcov(ml)[2, 2]), g = coef(ml, "variance")[[2]],
      seg = sqrt(vcov(ml, "variance")[2, 2]), cover = ci[1] < 2 && 2 < ci[2],
      hb = coef(hub)[[2]], sehb = sqrt(vcov(hub)[2, 2]), hg = coef(hub, "variance")[[2]],
      sehg = sqrt(vcov(hub, "variance")[2, 2]))
  })
  ratio <- function(e, s) sd(est[e, ]) / sqrt(mean(est[s, ]^2))
  for (pair in list(c("b", "seb"), c("g", "seg"), c("hb", "sehb"), c("hg", "sehg"))) {
    expect_gt(ratio(pair[1], pair[2]), 0.85)
    expect_lt(ratio(pair[1], pair[2]), 1.2)
  }
  expect_gt(mean(est["cover", ]), 0.91)
  expect_lt(mean(est["cover", ]), 0.99)
  expect_lt(abs(mean(est["g", ]) - 1.2), 3 * sd(est["g", ]) / sqrt(300))
})

test_that("print, summary and plot show the fit", {
  d <- sim_data(80, 28)
  fit <- fit_hetero_lm(y ~ x, ~ x, data = d, method = "REML")
  expect_output(print(fit), "Linear model with log-linear variances \\(REML\\), n = 80")
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^Variance model \\(log variance\\)", out)))
  expect_true(any(grepl("Residual degrees of freedom: 78", out)))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  expect_error(plot(fit, which = 3), "^plot\\(\\): 'which'")
})

test_that("'.' in the variance formula stands for the variables of data other than the response", {
  d <- mtcars[, c("mpg", "wt", "am")]
  dotted <- fit_hetero_lm(mpg ~ wt, variance = ~ ., data = d)
  named <- fit_hetero_lm(mpg ~ wt, variance = ~ wt + am, data = d)
  expect_identical(coef(dotted, "variance"), coef(named, "variance"))
  expect_identical(vcov(dotted, "variance"), vcov(named, "variance"))
  expect_identical(predict(dotted, d[1:3, ], type = "variance"), predict(named, d[1:3, ], type = "variance"))
  mpg <- d$mpg
  wt <- d$wt
  cases <- list(
    list(quote(fit_hetero_lm(mpg ~ wt, variance = ~ .)), "'variance' is ~., and there is no 'data' for '.' to stand for"),
    list(quote(fit_hetero_lm(mpg ~ 1, variance = ~ ., data = d[, "mpg", drop = FALSE])),
         "'variance' is ~., where '.' stands for no variable of 'data'")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), paste0("^fit_hetero_lm\\(\\): ", cs[[2]]), label = deparse(cs[[1]]))
  }
})
