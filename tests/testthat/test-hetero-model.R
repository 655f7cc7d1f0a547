# fit_hetero_lm() as a model object: offsets and prior weights against lm()
# and gls(), predictions with intervals, Satterthwaite's df (Welch's for
# one-way data), the model plumbing, augment() and emmeans.

gls_fit <- function(formula, data, weights, method) {
  ctl <- nlme::glsControl(tolerance = 1e-12, msTol = 1e-15, maxIter = 500, msMaxIter = 1000, opt = "optim")
  nlme::gls(formula, data = data, weights = weights, method = method, control = ctl)
}

offset_data <- function() {
  set.seed(41)
  d <- data.frame(x = runif(60, 0, 2), g = gl(3, 20, labels = c("a", "b", "c")), v = runif(60, 0.5, 3))
  d$w <- 1 / d$v
  d$y <- 1 + 2 * d$x + d$v / 2 + rnorm(60, sd = sqrt(d$v) * c(1, 2, 0.7)[d$g])
  d
}

test_that("offset() and weights follow lm() and gls(varFixed) in both formulas", {
  skip_if_not_installed("nlme")
  d <- offset_data()
  # mean offsets against lm()
  for (method in c("ML", "REML")) {
    fit <- fit_hetero_lm(mpg ~ wt + offset(hp / 100), data = mtcars, method = method)
    ref <- lm(mpg ~ wt + offset(hp / 100), data = mtcars)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-10)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref, REML = method == "REML")), tolerance = 1e-10)
    new <- mtcars[c(3, 8), ]
    new$hp <- c(50, 300)
    expect_equal(predict(fit, new), predict(ref, new), tolerance = 1e-10)
  }
  # prior weights against lm(): the REML fit's covariance is lm's
  fit <- fit_hetero_lm(y ~ x, data = d, weights = w, method = "REML")
  ref <- lm(y ~ x, data = d, weights = w)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref, REML = TRUE)), tolerance = 1e-10)
  # variance offsets and weights against gls
  cases <- list(
    list(name = "offset(log(v))", variance = ~ offset(log(v)), weights = nlme::varFixed(~ v)),
    list(name = "g + offset(log(v))", variance = ~ g + offset(log(v)),
         weights = nlme::varComb(nlme::varFixed(~ v), nlme::varIdent(form = ~ 1 | g))),
    list(name = "weights = w, ~ g", variance = ~ g, prior = TRUE,
         weights = nlme::varComb(nlme::varFixed(~ v), nlme::varIdent(form = ~ 1 | g))),
    list(name = "weights = w, ~ x", variance = ~ x, prior = TRUE,
         weights = nlme::varComb(nlme::varFixed(~ v), nlme::varExp(form = ~ x)))
  )
  for (cs in cases) for (method in c("ML", "REML")) {
    label <- paste(cs$name, method)
    fit <- if (isTRUE(cs$prior)) {
      fit_hetero_lm(y ~ x, cs$variance, data = d, weights = w, method = method, small_sample = TRUE)
    } else {
      fit_hetero_lm(y ~ x, cs$variance, data = d, method = method, small_sample = TRUE)
    }
    ref <- gls_fit(y ~ x, d, cs$weights, method)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-6, label = label)
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(ref))), 1e-6)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-5, label = label)
    expect_equal(unname(residuals(fit, "pearson")), as.vector(residuals(ref, "pearson")), tolerance = 1e-6, label = label)
    expect_equal(unname(sigma(fit)), unname(ref$sigma / nlme::varWeights(ref$modelStruct$varStruct)),
                 tolerance = 1e-6, label = label)
  }
  # a variance offset is read from new data
  fit <- fit_hetero_lm(y ~ x, ~ g + offset(log(v)), data = d)
  new <- data.frame(x = 1, g = c("a", "a"), v = c(1, 4))
  pv <- predict(fit, new, type = "variance")
  expect_equal(unname(pv[2] / pv[1]), 4, tolerance = 1e-12)
})

test_that("arguments a function does not take are refused by name, their values unseen", {
  d <- offset_data()
  fit <- fit_hetero_lm(y ~ x, ~ g, data = d)
  secret <- rep(123456789, 60)
  cases <- list(
    list(quote(fit_hetero_lm(y ~ x, data = d, wieghts = secret)), "^fit_hetero_lm\\(\\): 'wieghts' is not an argument of fit_hetero_lm\\(\\)"),
    list(quote(fit_hetero_lm(y ~ x, data = d, weights = -secret)), "^fit_hetero_lm\\(\\): 'weights' has 60 values that are not positive"),
    list(quote(predict(fit, d, intervals = "prediction")), "^predict\\(\\): 'intervals' is not an argument of predict\\(\\)"),
    list(quote(predict(fit, d, interval = "tolerance")), "^predict\\(\\): 'interval' is \"tolerance\""),
    list(quote(predict(fit, d, type = "variance", interval = "prediction")), "^predict\\(\\): 'interval' is \"prediction\" with type = \"variance\""),
    list(quote(predict(fit, d, interval = "confidence", level = 95)), "^predict\\(\\): 'level' is 95"),
    list(quote(confint(fit, levels = secret)), "^confint\\(\\): 'levels' is not an argument"),
    list(quote(summary(fit, correlation = TRUE)), "^summary\\(\\): 'correlation' is not an argument"),
    list(quote(sigma(fit, type = "pooled")), "^sigma\\(\\): 'type' is \"pooled\""),
    list(quote(formula(fit, part = "scale")), "^formula\\(\\): 'part' is \"scale\"")
  )
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = conditionMessage)
    expect_match(err, cs[[2]], label = deparse(cs[[1]]))
    expect_false(grepl("123456789", err), label = deparse(cs[[1]]))
  }
})

test_that("prediction and confidence intervals are lm's for a constant variance, and use the variance model otherwise", {
  d <- offset_data()
  new <- data.frame(x = c(0, 1.3, 2.5), w = c(1, 2, 0.5))
  for (level in c(0.9, 0.99)) {
    # REML with a constant variance: Satterthwaite's df are n - p and the
    # intervals are lm's, with prior weights of the new rows as predict.lm's
    fit <- fit_hetero_lm(y ~ x, data = d, weights = w, method = "REML")
    ref <- lm(y ~ x, data = d, weights = w)
    for (interval in c("confidence", "prediction")) {
      mine <- predict(fit, new, interval = interval, level = level, weights = new$w)
      theirs <- suppressWarnings(predict(ref, new, interval = interval, level = level, weights = new$w))
      expect_equal(unname(mine), unname(theirs), tolerance = 1e-8, label = paste(interval, level))
    }
    p <- predict(fit, new, se.fit = TRUE)
    expect_equal(unname(p$df), rep(58, 3), tolerance = 1e-8)
  }
  # with a variance model: the width is t * sqrt(se^2 + the fitted variance)
  fit <- fit_hetero_lm(y ~ x, ~ g, data = d, method = "REML")
  new <- data.frame(x = c(0.5, 1.5), g = c("a", "b"))
  pr <- predict(fit, new, interval = "prediction", se.fit = TRUE)
  s2 <- predict(fit, new, type = "variance")
  half <- qt(0.975, pr$df) * sqrt(pr$se.fit^2 + s2)
  expect_equal(unname(pr$fit[, "upr"] - pr$fit[, "fit"]), unname(half), tolerance = 1e-12)
  ci <- predict(fit, new, interval = "confidence", se.fit = TRUE)
  expect_equal(unname(ci$fit[, "upr"] - ci$fit[, "fit"]), unname(qt(0.975, ci$df) * ci$se.fit), tolerance = 1e-12)
  # intervals for the fitted rows, padded for na.exclude
  d$x[4] <- NA
  fe <- fit_hetero_lm(y ~ x, ~ g, data = d, na.action = na.exclude)
  own <- predict(fe, interval = "confidence")
  expect_identical(dim(own), c(60L, 3L))
  expect_true(all(is.na(own[4, ])))
  expect_equal(own[-4, "fit"], fitted(fe)[-4])
  # the variance's interval: normal on the log scale
  vi <- predict(fit, new, type = "variance", interval = "confidence", level = 0.8)
  Zn <- cbind(1, c(0, 1), 0)
  se <- sqrt(rowSums((Zn %*% vcov(fit, "variance")) * Zn))
  expect_equal(unname(log(vi[, "upr"] / vi[, "fit"])), qnorm(0.9) * se, tolerance = 1e-12)
})

test_that("Satterthwaite's df are Welch's for one-way data and follow the variance model", {
  set.seed(42)
  d <- data.frame(g = gl(4, 1, 34, labels = c("a", "b", "c", "d")))
  d$y <- rnorm(34, mean = c(0, 1, 1, 2)[d$g], sd = c(1, 3, 0.5, 2)[d$g])
  fit <- fit_hetero_lm(y ~ g, ~ g, data = d, method = "REML", tol = 1e-12)
  # each coefficient of treatment contrasts is a difference from group a
  nu <- attr(summary(fit)$mean, "df")
  for (lev in c("b", "c", "d")) {
    tt <- t.test(y ~ g, data = droplevels(d[d$g %in% c("a", lev), ]), var.equal = FALSE)
    expect_equal(nu[[paste0("g", lev)]], unname(tt$parameter), tolerance = 1e-8, label = lev)
    t90 <- t.test(y ~ g, data = droplevels(d[d$g %in% c("a", lev), ]), var.equal = FALSE, conf.level = 0.9)
    # t.test's interval is for a - lev, the coefficient is lev - a
    expect_equal(unname(confint(fit, paste0("g", lev), level = 0.9)[1, ]), -rev(unname(t90$conf.int)),
                 tolerance = 1e-8, label = lev)
    expect_equal(summary(fit)$mean[paste0("g", lev), "Pr(>|t|)"], tt$p.value, tolerance = 1e-8)
  }
  expect_equal(nu[["(Intercept)"]], sum(d$g == "a") - 1, tolerance = 1e-8)
  # each group's mean from its own rows: the adjustment for the estimated
  # variances vanishes, and emmeans's pairs are Welch's t tests
  expect_equal(vcov(fit, adjusted = TRUE), vcov(fit), tolerance = 1e-10)
  if (requireNamespace("emmeans", quietly = TRUE)) {
    pr <- as.data.frame(pairs(emmeans::emmeans(fit, ~ g), adjust = "none"))
    for (k in seq_len(nrow(pr))) {
      lev <- strsplit(as.character(pr$contrast[k]), " - ")[[1]]
      tt <- t.test(y ~ g, data = droplevels(d[d$g %in% lev, ]), var.equal = FALSE)
      expect_equal(c(pr$df[k], pr$t.ratio[k], pr$p.value[k]),
                   unname(c(tt$parameter, sign(match(lev[1], levels(d$g)) - match(lev[2], levels(d$g))) * -tt$statistic, tt$p.value)),
                   tolerance = 1e-8, label = pr$contrast[k])
    }
  }
  # a slope shared by rows of different variances: the adjusted covariance
  # exceeds the plug-in one (by a positive semidefinite matrix)
  d$x <- seq_len(nrow(d)) / 10
  sh <- fit_hetero_lm(y ~ x, ~ g, data = d, method = "REML")
  gap <- eigen(vcov(sh, adjusted = TRUE) - vcov(sh), symmetric = TRUE, only.values = TRUE)$values
  expect_gt(max(gap), 0)
  expect_gt(min(gap), -1e-12 * max(gap))
  expect_equal(unname(summary(sh)$mean[, "Std. Error"]), unname(sqrt(diag(vcov(sh, adjusted = TRUE)))))
  expect_equal(unname(summary(sh, df = "residual")$mean[, "Std. Error"]), unname(sqrt(diag(vcov(sh)))))
  # the df of every linear function, against the definition by numerical
  # differentiation of c'V(gamma)c (design with a continuous variance)
  dd <- offset_data()
  fit <- fit_hetero_lm(y ~ x + g, ~ x + g, data = dd, method = "REML")
  X <- model.matrix(fit)
  Z <- model.matrix(fit, part = "variance")
  L <- rbind(c(1, 0.5, 0, 0), c(0, 1, 0, 0), c(0, 0, 1, -1))
  cvc <- function(gam, l) {
    w <- exp(-drop(Z %*% gam))
    drop(l %*% solve(crossprod(X, X * w), l))
  }
  gam <- coef(fit, "variance")
  for (i in seq_len(nrow(L))) {
    grad <- vapply(seq_along(gam), function(a) {
      h <- replace(numeric(length(gam)), a, 1e-5)
      (cvc(gam + h, L[i, ]) - cvc(gam - h, L[i, ])) / 2e-5
    }, 0)
    nu_ref <- 2 * cvc(gam, L[i, ])^2 / drop(grad %*% vcov(fit, "variance") %*% grad)
    expect_equal(vekra:::hetero_satterthwaite(fit, L[i, ]), nu_ref, tolerance = 1e-6)
  }
})

test_that("formula, terms, model.frame, model.matrix, update, sigma, df.residual and deviance", {
  d <- offset_data()
  fit <- fit_hetero_lm(y ~ x + g, ~ x, data = d, subset = x > 0.1, method = "REML")
  ref <- lm(y ~ x + g, data = d, subset = x > 0.1)
  expect_identical(formula(fit), y ~ x + g)
  expect_identical(formula(fit, part = "variance"), ~ x)
  expect_s3_class(terms(fit), "terms")
  expect_identical(attr(terms(fit), "term.labels"), attr(terms(ref), "term.labels"))
  expect_identical(attr(terms(fit, "variance"), "term.labels"), "x")
  expect_identical(nrow(model.frame(fit)), nobs(ref))
  expect_equal(model.matrix(fit), model.matrix(ref))
  expect_equal(model.matrix(fit, "variance")[, "x"], d$x[d$x > 0.1], ignore_attr = TRUE)
  expect_identical(df.residual(fit), df.residual(ref))
  expect_equal(deviance(fit), -2 * as.numeric(logLik(fit)))
  expect_identical(coef(update(fit, . ~ .)), coef(fit))
  expect_equal(coef(update(fit, . ~ . - g)), coef(fit_hetero_lm(y ~ x, ~ x, data = d, subset = x > 0.1, method = "REML")))
  up <- update(fit, variance = ~ . + g)
  expect_identical(formula(up, part = "variance"), ~ x + g)
  expect_identical(coef(update(fit, variance = ~ 1), "variance"),
                   coef(fit_hetero_lm(y ~ x + g, data = d, subset = x > 0.1, method = "REML"), "variance"))
  expect_identical(update(fit, method = "ML")$method, "ML")
  # sigma: per row, and at the reference; a constant-variance REML fit's is lm's
  expect_equal(unname(sigma(fit)), unname(sqrt(predict(fit, type = "variance"))))
  expect_equal(sigma(fit, type = "reference"), exp(coef(fit, "variance")[[1]] / 2))
  const <- fit_hetero_lm(y ~ x + g, data = d, subset = x > 0.1, method = "REML")
  expect_equal(sigma(const, type = "reference"), sigma(ref), tolerance = 1e-10)
  expect_true(is.na(deviance(fit_hetero_lm(y ~ x, ~ x, data = d, robust = "huber"))))
})

test_that("print and summary show what gls users look for", {
  d <- offset_data()
  fit <- fit_hetero_lm(y ~ x, ~ g, data = d, method = "REML")
  out <- capture.output(print(summary(fit)))
  for (pattern in c("^ +AIC +BIC +logLik", "Wald z tests \\(large-sample", "t tests on Kenward-Roger's degrees of freedom",
                    "^ +Estimate +Std. Error +df +t value +Pr\\(>\\|t\\|\\)", "^Standardized residuals:",
                    "Number of observations: 60")) {
    expect_true(any(grepl(pattern, out)), label = pattern)
  }
  ll <- logLik(fit)
  expect_true(any(grepl(format(AIC(ll), digits = 4), out, fixed = TRUE)))
  expect_true(any(grepl("t tests on the residual degrees of freedom", capture.output(print(summary(fit, df = "residual"))))))
  expect_output(print(fit), "Residual standard deviation at the reference")
})

test_that("augment() adds fitted values, residuals and intervals in the broom convention", {
  skip_if_not_installed("generics")
  d <- offset_data()
  fit <- fit_hetero_lm(y ~ x, ~ g, data = d)
  au <- generics::augment(fit)
  expect_identical(names(au), c("y", "x", "g", ".fitted", ".resid", ".std.resid"))
  expect_equal(au$.fitted, unname(fitted(fit)))
  expect_equal(au$.std.resid, unname(residuals(fit, "pearson")))
  new <- d[1:5, ]
  an <- generics::augment(fit, newdata = new, se_fit = TRUE, interval = "prediction", conf.level = 0.9)
  p <- predict(fit, new, interval = "prediction", level = 0.9, se.fit = TRUE)
  expect_equal(an$.fitted, unname(p$fit[, "fit"]))
  expect_equal(an$.upper, unname(p$fit[, "upr"]))
  expect_equal(an$.se.fit, unname(p$se.fit))
  expect_equal(an$.resid, new$y - an$.fitted)
  expect_error(generics::augment(fit, data = d[1:3, ]), "^augment\\(\\): 'data' has 3 rows")
})

test_that("emmeans on the joint fit agrees with emmeans on the matching gls fit", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("nlme")
  d <- offset_data()
  cases <- list(
    list(variance = ~ g, weights = nlme::varIdent(form = ~ 1 | g)),
    list(variance = ~ x, weights = nlme::varExp(form = ~ x))
  )
  for (cs in cases) {
    fit <- fit_hetero_lm(y ~ x + g, cs$variance, data = d, method = "REML")
    # emmeans re-evaluates the call of a gls fit for its Satterthwaite df
    ref <- eval(bquote(nlme::gls(y ~ x + g, data = d, weights = .(cs$weights), method = "REML",
                                 control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-15, maxIter = 500,
                                                            msMaxIter = 1000, opt = "optim"))))
    for (by in list(~ g, ~ x)) {
      label <- paste(deparse(cs$variance), deparse(by))
      at <- list(x = c(0.5, 1.5))
      # vcov_adjusted = FALSE: gls's covariance, without the adjustment for
      # the estimated variances
      mine <- as.data.frame(emmeans::emmeans(fit, by, at = at, vcov_adjusted = FALSE))
      theirs <- as.data.frame(emmeans::emmeans(ref, by, at = at, mode = "satterthwaite", data = d))
      expect_equal(mine$emmean, theirs$emmean, tolerance = 1e-6, label = label)
      expect_equal(mine$SE, theirs$SE, tolerance = 1e-5, label = label)
      # emmeans's df for gls come from numerical derivatives of a covariance
      # from a numerical Hessian (nlme's apVar): they agree to about 1%
      expect_equal(mine$df, theirs$df, tolerance = 1e-2, label = label)
    }
    pm <- as.data.frame(pairs(emmeans::emmeans(fit, ~ g, vcov_adjusted = FALSE), adjust = "none"))
    pt <- as.data.frame(pairs(emmeans::emmeans(ref, ~ g, mode = "satterthwaite", data = d), adjust = "none"))
    expect_equal(pm$estimate, pt$estimate, tolerance = 1e-6)
    expect_equal(pm$df, pt$df, tolerance = 1e-2)
    expect_equal(pm$p.value, pt$p.value, tolerance = 1e-4)
    cm <- as.data.frame(emmeans::contrast(emmeans::emmeans(fit, ~ g, vcov_adjusted = FALSE), list(c_ab = c(1, -1, 0), mid = c(-0.5, 1, -0.5))))
    ct <- as.data.frame(emmeans::contrast(emmeans::emmeans(ref, ~ g, mode = "satterthwaite", data = d), list(c_ab = c(1, -1, 0), mid = c(-0.5, 1, -0.5))))
    expect_equal(cm$estimate, ct$estimate, tolerance = 1e-6)
    expect_equal(cm$df, ct$df, tolerance = 1e-2)
  }
  # an offset of the mean formula is evaluated at the reference grid
  fo <- fit_hetero_lm(y ~ x + offset(v / 2), ~ g, data = d)
  em <- as.data.frame(emmeans::emmeans(fo, ~ x, at = list(x = 1:2, v = 2)))
  expect_equal(em$emmean, unname(predict(fo, data.frame(x = 1:2, v = 2))), tolerance = 1e-10)
})

test_that("every method of the joint, variance-model and scale fits has a help topic", {
  if (requireNamespace("generics", quietly = TRUE)) loadNamespace("generics")
  if (requireNamespace("emmeans", quietly = TRUE)) loadNamespace("emmeans")
  for (cls in c("vekra_heterolm", "vekra_varmodel", "vekra_scale")) {
    methods <- as.character(.S3methods(class = cls))
    expect_gt(length(methods), 1L)
    for (m in methods) {
      expect_gt(length(utils::help(m, package = "vekra", help_type = "text")), 0L, label = m)
    }
  }
})

test_that("the variance-model and scale fits refuse arguments they do not take, by name", {
  r <- residuals(lm(dist ~ speed, cars))
  secret <- rep(987654321, 50)
  cases <- list(
    list(quote(fit_variance_model(r, model.matrix(~ speed, cars), weights = secret)), "fit_variance_model", "weights"),
    list(quote(fit_huber_scale(r, kk = secret)), "fit_huber_scale", "kk"),
    list(quote(fit_biweight_scale(r, cc = secret)), "fit_biweight_scale", "cc"),
    list(quote(fit_hetero_lm(dist ~ speed, data = cars, offset = secret)), "fit_hetero_lm", "offset")
  )
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = conditionMessage)
    expect_match(err, sprintf("^%s\\(\\): '%s' is not an argument of %s\\(\\)", cs[[2]], cs[[3]], cs[[2]]),
                 label = deparse(cs[[1]]))
    expect_false(grepl("987654321", err), label = deparse(cs[[1]]))
  }
})
