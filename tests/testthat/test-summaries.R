# summary() of a one-way fit and of a variance-model fit extends the fit (its
# class and elements, and the tables), as nlme's summary of a gls fit does,
# so that the fit's methods work on it too.

set.seed(31)
g <- factor(rep(c("p", "q", "r", "s"), c(6, 9, 7, 8)))
y <- rnorm(length(g), c(1, 2, 2.5, 0)[g], c(1, 3, 0.5, 2)[g])
x <- seq(-1, 1, length.out = 40)
r <- rnorm(40, sd = exp((0.3 + x) / 2))

test_that("a summary is the fit with its tables added", {
  fits <- list(fit_group_effects(y, g), fit_group_effects(y, g, robust = "huber"),
               fit_group_effects(y, g, center = "precision", B = 200L),
               fit_variance_model(r, cbind(1, x)), fit_variance_model(r ~ x, data = data.frame(r, x), method = "huber"))
  for (fit in fits) {
    s <- summary(fit)
    expect_identical(class(s), c(paste0("summary.", class(fit)), class(fit)))
    kept <- setdiff(names(fit), "coefficients")   # a variance model's coefficients become its table
    expect_identical(unclass(s)[kept], unclass(fit)[kept])
    expect_true(is.matrix(s$coefficients))
    expect_identical(unname(s$coefficients[, 1L]), unname(if (is.null(fit$effects)) c(coef(fit)) else c(fit$effects, fit$grand_mean)))
    expect_identical(unname(s$coefficients[, 2L]), unname(if (is.null(fit$effects)) sqrt(diag(vcov(fit))) else c(fit$se, fit$grand_se)))
  }
})

test_that("the fit's methods give the same on its summary", {
  fit <- fit_group_effects(y, g)
  s <- summary(fit)
  expect_identical(coef(s), coef(fit))
  expect_identical(vcov(s), vcov(fit))
  expect_identical(confint(s), confint(fit))
  expect_identical(anova(s), anova(fit))
  expect_identical(predict(s, c("q", "s"), se.fit = TRUE), predict(fit, c("q", "s"), se.fit = TRUE))
  expect_identical(logLik(s), logLik(fit))
  expect_identical(residuals(s, type = "pearson"), residuals(fit, type = "pearson"))
  expect_identical(s$welch, anova(fit))
  expect_identical(s$groups[, "location"], fit$means)
  vm <- fit_variance_model(r, cbind(1, x))
  sv <- summary(vm)
  expect_identical(vcov(sv), vcov(vm))
  expect_identical(logLik(sv), logLik(vm))
  expect_identical(predict(sv), predict(vm))
  expect_identical(predict(sv, cbind(1, c(-0.5, 0.5)), type = "link"), predict(vm, cbind(1, c(-0.5, 0.5)), type = "link"))
})
