# The two centres of the one-way fit: effects about the mean of the group
# means (the default) and about the precision-weighted mean; their
# covariances against nlme::gls, their intervals by a small seeded coverage
# study with means that differ, and their independence of the data's units.

gls_fit <- function(y, g) {
  nlme::gls(y ~ g - 1, weights = nlme::varIdent(form = ~ 1 | g), method = "REML",
            control = nlme::glsControl(tolerance = 1e-12, msTol = 1e-12, maxIter = 200))
}

test_that("effects about the mean of means are C b with covariance C V C' of the gls fit", {
  skip_if_not_installed("nlme")
  set.seed(41)
  for (sizes in list(c(4, 9, 6), c(3, 3, 5, 12, 7))) {
    K <- length(sizes)
    g <- factor(rep(letters[seq_len(K)], times = sizes))
    y <- rnorm(length(g), (1:K)[g] * 2, c(1, 3, 0.5, 2, 4)[g])
    ref <- gls_fit(y, g)
    fit <- fit_group_effects(y, g)
    C <- diag(K) - 1 / K
    expect_identical(fit$center, "equal")
    expect_equal(unname(coef(fit)), drop(C %*% coef(ref)), tolerance = 1e-10)
    expect_equal(unname(vcov(fit)), unname(C %*% vcov(ref) %*% t(C)), tolerance = 1e-5)
    expect_equal(unname(fit$se), sqrt(diag(unname(vcov(fit)))))
    expect_equal(fit$grand_mean, mean(coef(ref)), tolerance = 1e-10)
    expect_equal(fit$grand_se, sqrt(sum(diag(vcov(ref)))) / K, tolerance = 1e-5)
    v <- fit$var_means
    expect_equal(fit$grand_df, sum(v)^2 / sum(v^2 / (sizes - 1)))
  }
})

test_that("the precision centre's variance adds the first-order term of estimated weights", {
  set.seed(5)
  n <- c(4, 10, 20)
  g <- factor(rep(c("x", "y", "z"), n))
  y <- rnorm(length(g), c(0, 2, 4)[g], c(1, 2, 1)[g])
  fit <- fit_group_effects(y, g, center = "precision")
  m <- fit$means
  v <- fit$var_means
  h <- (1 / v) / sum(1 / v)
  theta <- sum(h * m)
  extra <- 2 / sum(1 / v) * sum(h * (1 - h) / (n - 1)) + sum(h^2 * 2 / (n - 1) * (m - theta)^2)
  expect_equal(fit$grand_mean, theta)
  expect_equal(unname(coef(fit)), unname(m - theta))
  expect_equal(fit$grand_se, sqrt(1 / sum(1 / v) + extra))
  L <- diag(3) - matrix(h, 3, 3, byrow = TRUE)
  expect_equal(unname(vcov(fit)), unname(L %*% diag(v) %*% t(L) + extra))
})

test_that("intervals cover in a seeded study with differing means, for both centres", {
  # 300 replicates a design: the bounds are the targets widened by about
  # 2.5 Monte Carlo standard errors (bench/coverage-oneway.R runs the grid)
  set.seed(2027)
  designs <- list(
    list(n = c(5, 5, 5), mu = c(0, 2, 4), sd = c(1, 1, 1)),
    list(n = c(4, 10, 20), mu = c(0, 2, 4), sd = c(1, 2, 1)),
    list(n = rep(5, 5), mu = c(0, 3, 6, 9, 12), sd = c(1, 1, 2, 2, 3))
  )
  reps <- 300
  slack <- 2.5 * sqrt(0.95 * 0.05 / reps)
  for (d in designs) {
    g <- factor(rep(seq_along(d$n), d$n))
    K <- length(d$n)
    w <- d$n / d$sd^2
    truth <- list(equal = c(d$mu - mean(d$mu), mean(d$mu)),
                  precision = c(d$mu - sum(w * d$mu) / sum(w), sum(w * d$mu) / sum(w)))
    hits <- replicate(reps, {
      y <- rnorm(length(g), d$mu[g], d$sd[g])
      unlist(lapply(c("equal", "precision"), function(ctr) {
        ci <- confint(fit_group_effects(y, g, center = ctr), parm = c(levels(g), "(grand mean)"))
        ci[, 1] <= truth[[ctr]] & ci[, 2] >= truth[[ctr]]
      }))
    })
    cover <- matrix(rowMeans(hits), K + 1)
    info <- paste(sprintf("%.3f", cover), collapse = " ")
    expect_true(all(cover[, 1] >= 0.94 - slack & cover[, 1] <= 0.97 + slack), info = info)
    expect_true(all(cover[, 2] >= 0.93 - slack & cover[, 2] <= 0.985 + slack), info = info)
  }
})

test_that("the bootstrap intervals are reproducible and leave the user's random stream alone", {
  fit_at <- function(...) fit_group_effects(count ~ spray, data = InsectSprays, center = "precision", ...)
  set.seed(9)
  before <- .Random.seed
  a <- confint(fit_at())
  expect_identical(.Random.seed, before)
  expect_identical(confint(fit_at()), a)
  expect_false(identical(confint(fit_at(seed = 2)), a))
  expect_identical(fit_at()$boot$B, 1000L)
  # no bootstrap: t on Satterthwaite's df
  closed <- fit_at(B = 0)
  expect_null(closed$boot)
  q <- qt(0.975, closed$df)
  expect_equal(unname(confint(closed)), unname(cbind(coef(closed) - q * closed$se, coef(closed) + q * closed$se)))
  # groups of 30 or more: closed form too
  big <- fit_group_effects(weight ~ group, data = PlantGrowth[rep(1:30, 3), ], center = "precision")
  expect_null(big$boot)
  expect_error(fit_at(seed = "a"), "fit_group_effects\\(\\): 'seed' is a character vector of length 1")
  expect_error(fit_group_effects(count ~ spray, data = InsectSprays, center = "median"), "'center'")
})

test_that("results do not depend on the data's units", {
  y <- c(9, 11, 10, 13, 11, 12, 17, 13, 15, 14, 20, 8)
  g <- rep(letters[1:4], each = 3)
  scales <- c(1e-300, 1e-200, 1e-110, 1e-80, 1e80, 1e110, 1e150)
  for (opts in list(list(), list(center = "precision", B = 0L), list(robust = "huber"),
                    list(robust = "huber", center = "precision", B = 0L))) {
    one <- do.call(fit_group_effects, c(list(y, g), opts))
    for (s in scales) {
      fit <- do.call(fit_group_effects, c(list(y * s, g), opts))
      info <- sprintf("scale %g, %s", s, paste(unlist(opts), collapse = " "))
      for (nm in c("effects", "se", "means", "grand_mean", "grand_se")) {
        expect_equal(fit[[nm]] / s, one[[nm]], tolerance = 1e-10, info = paste(nm, info))
      }
      for (nm in c("df", "grand_df", "F", "df2", "p.value")) {
        expect_equal(fit[[nm]], one[[nm]], tolerance = 1e-10, info = paste(nm, info))
      }
    }
  }
  # variances beyond the double range are refused, not returned as Inf
  expect_error(fit_group_effects(y * 1e200, g), "the variance of group \"a\" overflows")
  # many responses: every feature at its own scale, no flat-feature warning
  Y <- outer(y, c(1e-150, 1, 1e150))
  many <- expect_silent(fit_group_effects(Y, g))
  expect_equal(unname(many$df), matrix(one_df <- fit_group_effects(y, g)$df, 4, 3), tolerance = 1e-10)
  expect_equal(unname(many$se[, 3]) / 1e150, unname(fit_group_effects(y, g)$se), tolerance = 1e-10)
})

test_that("a group of tiny spread gives the precision centre its own mean", {
  d <- InsectSprays
  d$count[d$spray == "C"] <- 2 + c(1e-10, rep(0, 11))
  fit <- fit_group_effects(count ~ spray, data = d, center = "precision", B = 0)
  expect_equal(fit$grand_mean, mean(d$count[d$spray == "C"]), tolerance = 1e-12)
  expect_equal(unname(coef(fit)[["C"]]), 0, tolerance = 1e-9)
  many <- fit_group_effects(cbind(d$count, d$count), d$spray, center = "precision")
  expect_equal(unname(many$grand_mean), rep(fit$grand_mean, 2))
})

test_that("print, summary, tidy and plot name the centre", {
  fit <- fit_group_effects(count ~ spray, data = InsectSprays)
  prec <- fit_group_effects(count ~ spray, data = InsectSprays, center = "precision")
  expect_output(print(summary(fit)), "deviations from the mean of the group means")
  expect_output(print(summary(prec)), "deviations from the precision-weighted grand mean")
  expect_output(print(summary(prec)), "bootstrap-t distribution \\(1000 replicates\\)")
  expect_output(print(fit), "the mean of the group means: 9.5")
  s <- summary(prec)$coefficients
  ci <- confint(prec, parm = rownames(s))
  expect_true(all(ci[, 1] < s[, 1] & s[, 1] < ci[, 2]))
  skip_if_not_installed("generics")
  expect_identical(attr(generics::tidy(prec), "center"), "precision")
  expect_equal(generics::tidy(prec, conf.int = TRUE)$conf.low, unname(ci[, 1]))
})
