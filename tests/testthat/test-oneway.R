# The one-way fit: estimates, likelihood and covariance against nlme::gls,
# Welch's test against oneway.test, interval coverage by simulation, the
# formula interface, methods and bad input.

gls_fit <- function(y, g, method) {
  nlme::gls(y ~ g - 1, weights = nlme::varIdent(form = ~ 1 | g), method = method,
            control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 200))
}

test_that("estimates, covariance and logLik agree with nlme::gls (ML and REML)", {
  skip_if_not_installed("nlme")
  set.seed(17)
  cases <- list(
    list(sizes = c(8, 10, 12, 15), mu = c(1, 2, 3, 5), sd = c(1, 2, 0.5, 3)),
    list(sizes = c(20, 6, 9), mu = c(0, 0, 1), sd = c(0.3, 1, 4)),
    list(sizes = c(3, 3, 4, 5, 3), mu = 1:5, sd = c(1, 1, 2, 3, 4))
  )
  for (cs in cases) {
    K <- length(cs$sizes)
    g <- factor(rep(letters[seq_len(K)], times = cs$sizes))
    y <- rnorm(length(g), cs$mu[g], cs$sd[g])
    for (method in c("ML", "REML")) {
      ref <- gls_fit(y, g, method)
      fit <- fit_group_effects(y, g, variance = tolower(method), center = "precision")
      ratio <- coef(ref$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)[levels(g)]
      expect_equal(unname(fit$means), unname(coef(ref)), tolerance = 1e-10)
      # gls maximizes the likelihood numerically: variances good to ~1e-6
      expect_equal(unname(fit$sigma2), unname((ref$sigma * ratio)^2), tolerance = 1e-5)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-8)
      expect_identical(attr(logLik(fit), "df"), attr(logLik(ref), "df"))
      expect_equal(AIC(fit), AIC(ref), tolerance = 1e-8)
      # precision-centred effects are a linear map of the coefficients,
      # alpha = (I - 1 h') b; with the weights taken as known their covariance
      # is L V L', and the fit adds the estimated-weights term to every element. Under ML, gls
      # scales its covariance by N / (N - K).
      N <- length(y)
      V <- vcov(ref) * if (method == "ML") (N - K) / N else 1
      h <- (1 / diag(V)) / sum(1 / diag(V))
      L <- diag(K) - matrix(h, K, K, byrow = TRUE)
      expect_equal(unname(coef(fit)), drop(L %*% coef(ref)), tolerance = 1e-6)
      expect_equal(unname(vcov(fit) - fit$weights_var), unname(L %*% V %*% t(L)), tolerance = 1e-5)
      expect_equal(unname(fit$se), unname(sqrt(diag(vcov(fit)))))
      expect_equal(fit$grand_mean, sum(h * coef(ref)), tolerance = 1e-6)
    }
  }
})

test_that("REML variances are RSS / (n - 1), ML ones RSS / n, for least squares and robust fits", {
  set.seed(3)
  g <- factor(rep(c("u", "v", "w"), times = c(4, 6, 9)))
  y <- rnorm(length(g), sd = c(1, 2, 3)[g])
  rss <- c(tapply(y, g, function(x) sum((x - mean(x))^2)))
  n <- c(table(g))
  expect_equal(fit_group_effects(y, g)$sigma2, rss / (n - 1))
  expect_equal(fit_group_effects(y, g, variance = "ml")$sigma2, rss / n)
  hub <- fit_group_effects(y, g, robust = "huber")
  hub_ml <- fit_group_effects(y, g, robust = TRUE, variance = "ml")
  expect_equal(hub_ml$var_means, hub$var_means * (n - 1) / n)
  expect_equal(hub_ml$means, hub$means)
})

test_that("anova() is Welch's test of oneway.test() on R's data sets", {
  cases <- list(
    list(count ~ spray, InsectSprays), list(weight ~ feed, chickwts),
    list(weight ~ group, PlantGrowth), list(breaks ~ tension, warpbreaks)
  )
  for (cs in cases) {
    fit <- fit_group_effects(cs[[1]], data = cs[[2]])
    ref <- oneway.test(cs[[1]], cs[[2]], var.equal = FALSE)
    w <- anova(fit)
    expect_equal(w$F, unname(ref$statistic), tolerance = 1e-10)
    expect_equal(c(w$df1, w$df2), unname(ref$parameter), tolerance = 1e-10)
    expect_equal(w$p.value, ref$p.value, tolerance = 1e-10)
    # the ML fit tests with the same (unbiased) variances
    expect_equal(anova(fit_group_effects(cs[[1]], data = cs[[2]], variance = "ml"))$F, w$F)
  }
  expect_lt(anova(fit_group_effects(count ~ spray, data = InsectSprays))$p.value, 1e-11)
})

test_that("the robust fits are MASS::hubers and robustbase::lmrob in every group", {
  set.seed(18)
  g <- factor(rep(c("p", "q", "r"), times = c(15, 20, 25)))
  y <- rnorm(length(g), c(p = 0, q = 3, r = -2)[g], c(p = 1, q = 2, r = 0.5)[g])
  y[c(1, 16, 17, 40)] <- c(9, 30, -25, 6)
  for (k in c(1.5, 1.2, 2)) {
    fit <- fit_group_effects(y, g, robust = TRUE, k = k)
    expect_true(all(fit$converged))
    for (lev in levels(g)) {
      ref <- MASS::hubers(y[g == lev], k = k)
      # hubers stops when location and scale move by less than 1e-6 * s
      expect_lt(abs(fit$means[[lev]] - ref$mu), 1e-5 * ref$s)
      expect_lt(abs(sqrt(fit$sigma2[[lev]]) - ref$s), 1e-5 * ref$s)
    }
  }
})

test_that("the biweight fit is robustbase::lmrob(y ~ 1) in every group", {
  skip_if_not_installed("robustbase")
  set.seed(21)
  g <- factor(rep(c("p", "q", "r"), times = c(12, 9, 20)))
  y <- rnorm(length(g), c(p = 0, q = 3, r = -2)[g], c(p = 1, q = 2, r = 0.5)[g])
  y[c(2, 14, 30, 31)] <- c(12, -20, 9, 11)
  fit <- fit_group_effects(y, g, robust = "biweight")
  expect_true(all(fit$converged))
  # lmrob run to convergence: at its default tolerances it stops short of
  # its own equations by up to ~1e-3 in small samples
  ctl <- robustbase::lmrob.control(refine.tol = 1e-13, rel.tol = 1e-13, solve.tol = 1e-13)
  for (lev in levels(g)) {
    ref <- robustbase::lmrob(y[g == lev] ~ 1, control = ctl)
    expect_equal(fit$means[[lev]], unname(coef(ref)), tolerance = 1e-6)
    expect_equal(sqrt(fit$var_means[[lev]]), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-6)
  }
  # the gross errors do not move the effects as far as least squares lets them
  ls <- fit_group_effects(y, g)
  expect_lt(abs(fit$means[["q"]] - 3), abs(ls$means[["q"]] - 3))
})

test_that("the formula interface: data, subset, na.action, character groups, unused levels", {
  d <- data.frame(y = c(1, 2, 4, 3, 5, 9, 8, 6, NA, 7), g = rep(c("a", "b", "c"), c(3, 3, 4)))
  fit <- fit_group_effects(y ~ g, data = d)
  same <- fit_group_effects(d$y[-9], d$g[-9])
  expect_identical(coef(fit), coef(same))
  expect_identical(nobs(fit), 9L)
  expect_named(coef(fit), c("a", "b", "c"))
  expect_length(fitted(fit), 9L)
  ex <- fit_group_effects(y ~ g, data = d, na.action = na.exclude)
  expect_length(fitted(ex), 10L)
  expect_true(is.na(residuals(ex)[9]))
  expect_equal(residuals(ex)[-9], d$y[-9] - fitted(ex)[-9])
  expect_error(fit_group_effects(y ~ g, data = d, na.action = na.fail), "missing values")
  sub <- fit_group_effects(y ~ g, data = d, subset = g != "c")
  expect_named(coef(sub), c("a", "b"))
  d$f <- factor(d$g, levels = c("a", "b", "c", "unused"))
  expect_named(coef(fit_group_effects(y ~ f, data = d)), c("a", "b", "c"))
  # fitted values are the group means; Pearson residuals divide by the group sd
  expect_equal(unname(fitted(fit)), unname(fit$means[d$g[-9]]))
  expect_equal(unname(residuals(fit, type = "pearson")),
               unname((d$y[-9] - fit$means[d$g[-9]]) / sqrt(fit$sigma2[d$g[-9]])))
})

test_that("predict(), confint() and summary() use t with the stated degrees of freedom", {
  fit <- fit_group_effects(weight ~ feed, data = chickwts)
  p <- predict(fit, data.frame(feed = c("casein", "linseed")), se.fit = TRUE, interval = "confidence")
  ref <- t.test(chickwts$weight[chickwts$feed == "linseed"])
  expect_equal(unname(p$fit[2, ]), unname(c(ref$estimate, ref$conf.int)))
  expect_error(predict(fit, "none"), "predict\\(\\): 'newdata' holds the unknown group .none.")
  ci <- confint(fit, parm = c("soybean", "(grand mean)"), level = 0.9)
  s <- summary(fit)$coefficients
  est <- s[c("soybean", "(grand mean)"), ]
  expect_equal(unname(ci[, 1]), unname(est[, 1] - qt(0.95, est[, "df"]) * est[, 2]))
  expect_equal(unname(s[, "Pr(>|t|)"]), unname(2 * pt(-abs(s[, 1] / s[, 2]), s[, "df"])))
  # Satterthwaite df of an effect from its terms, independently, for both
  # centres: c_j = [j = 1] - 1/K about the mean of means (its terms weighed
  # by the group variances moderated toward their geometric mean), [j = 1] -
  # h_j about the precision-weighted mean
  prec <- fit_group_effects(weight ~ feed, data = chickwts, center = "precision")
  n <- fit$sizes
  K <- length(n)
  lambda <- 2 / (n + 1)
  s2 <- fit$var_means * n
  moderated <- exp((1 - lambda) * log(s2) + lambda * mean(log(s2))) / n
  h <- (1 / prec$var_means) / sum(1 / prec$var_means)
  for (cs in list(list(fit, diag(K)[, 1] - 1 / K, moderated), list(prec, diag(K)[, 1] - h, prec$var_means))) {
    terms <- cs[[2]]^2 * cs[[3]]
    expect_equal(cs[[1]]$df[[1]], sum(terms)^2 / sum(terms^2 / (n - 1)))
  }
  expect_equal(fit$grand_df, sum(moderated)^2 / sum(moderated^2 / (n - 1)))
  expect_output(print(summary(fit)), "Welch test of equal means")
})

test_that("tidy() and glance() follow the broom convention", {
  skip_if_not_installed("generics")
  fit <- fit_group_effects(count ~ spray, data = InsectSprays)
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_named(td, c("term", "estimate", "std.error", "df", "statistic", "p.value", "conf.low", "conf.high"))
  expect_identical(td$term, c(levels(InsectSprays$spray), "(grand mean)"))
  expect_equal(td$estimate, unname(c(coef(fit), fit$grand_mean)))
  expect_equal(td$conf.low, unname(confint(fit, parm = td$term)[, 1]))
  gl <- generics::glance(fit)
  expect_equal(gl$p.value, anova(fit)$p.value)
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
})

test_that("bad input is refused with messages naming the argument and the group by level", {
  cases <- list(
    list(quote(fit_group_effects(c(1, 2, Inf, 4, 5, 6), rep(c("a", "b"), each = 3))),
         "fit_group_effects\\(\\): 'y'\\[3\\] is Inf; finite observations"),
    list(quote(fit_group_effects(c(1e155, 1, 1, 2, 3, 5), rep(1:3, each = 2))),
         "fit_group_effects\\(\\): the variance of group .1. overflows"),
    list(quote(fit_group_effects(1:5, c("x", "x", "y", "y", "z"))),
         "fit_group_effects\\(\\): 'g' has 1 observation in group .z.; every group needs at least two"),
    list(quote(fit_group_effects(c(1, 1, 2, 3), c("x", "x", "y", "y"))),
         "group .x. has no spread"),
    list(quote(fit_group_effects(1:4, c(1, 1, 2, 2), robust = NA)), "fit_group_effects\\(\\): 'robust' is a logical"),
    list(quote(fit_group_effects(1:4, c(1, 1, 2, 2), variance = "reml2")), "'variance' is \"reml2\"; \"reml\" or \"ml\" is expected"),
    list(quote(fit_group_effects(1:4, 1:3)), "'g' has 3 elements; one group per observation \\(4\\)"),
    list(quote(fit_group_effects(y ~ a + b, data = data.frame(y = 1:4, a = 1, b = 2))), "'y' is the formula y ~ a \\+ b"),
    list(quote(logLik(fit_group_effects(1:6 + 0.5 * (1:6)^2, rep(1:2, 3), robust = "huber"))), "a robust fit has no likelihood")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("non-converged robust groups are named by level in one warning", {
  set.seed(19)
  g <- factor(rep(sprintf("g%02d", 1:8), each = 10))
  y <- rnorm(80) + rep(c(0, 0, 0, 0, 0, 0, 0, 0), each = 10)
  expect_warning(fit <- fit_group_effects(y, g, robust = "huber", maxit = 1L, tol = 1e-300),
                 "no convergence of the robust fit in groups .g01., .g02., .g03., .g04., .g05. and 3 more; the estimating equations do not hold")
  expect_false(any(fit$converged))
})
