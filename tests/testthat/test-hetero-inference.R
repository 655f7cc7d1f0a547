# Small-sample inference of fit_hetero_lm(): ML fits take the restricted
# likelihood's variances for the mean's intervals (lm's for a constant
# variance, Welch's and Student's for one-way data), prediction intervals
# take the mean part's df, and anova()'s likelihood ratio of a variance term
# is Bartlett-corrected (bartlett.test() for groups).

oneway_data <- function(sizes, sds, seed) {
  set.seed(seed)
  g <- factor(rep(letters[seq_along(sizes)], sizes))
  data.frame(g = g, x = seq_along(g) / length(g),
             y = rnorm(length(g), mean = seq_along(sizes)[g], sd = sds[g]))
}

test_that("ML fits' intervals for the mean are lm's for a constant variance, with and without prior weights", {
  set.seed(3)
  d <- data.frame(x = runif(15), w = runif(15, 0.5, 2))
  d$y <- 1 - d$x + rnorm(15) / sqrt(d$w)
  new <- data.frame(x = c(0.2, 1.4), w = c(1, 3))
  for (weighted in c(FALSE, TRUE)) {
    fit <- if (weighted) fit_hetero_lm(y ~ x, data = d, weights = w, tol = 1e-12) else fit_hetero_lm(y ~ x, data = d, tol = 1e-12)
    ref <- if (weighted) lm(y ~ x, data = d, weights = w) else lm(y ~ x, data = d)
    label <- paste("weighted:", weighted)
    # the ML variance is RSS / n, lm's RSS / (n - p): only the intervals change
    expect_equal(vcov(fit), vcov(ref) * 13 / 15, tolerance = 1e-10, label = label)
    expect_equal(vcov(fit, adjusted = TRUE), vcov(ref), tolerance = 1e-10, label = label)
    expect_equal(confint(fit, level = 0.9), confint(ref, level = 0.9), tolerance = 1e-10, label = label)
    expect_equal(unname(attr(summary(fit)$mean, "df")), c(13, 13), tolerance = 1e-10, label = label)
    expect_equal(summary(fit)$mean[, "Pr(>|t|)"], summary(ref)$coefficients[, "Pr(>|t|)"], tolerance = 1e-10, label = label)
    for (interval in c("confidence", "prediction")) {
      mine <- predict(fit, new, interval = interval, weights = new$w)
      theirs <- suppressWarnings(predict(ref, new, interval = interval, weights = new$w))
      expect_equal(unname(mine), unname(theirs), tolerance = 1e-10, label = paste(label, interval))
    }
    # small_sample's n / (n - p) is gls's plug-in covariance, on n - p df
    fs <- if (weighted) fit_hetero_lm(y ~ x, data = d, weights = w, small_sample = TRUE, tol = 1e-12) else
      fit_hetero_lm(y ~ x, data = d, small_sample = TRUE, tol = 1e-12)
    expect_equal(confint(fs, df = "residual"), confint(ref), tolerance = 1e-10, label = label)
    expect_equal(confint(fs), confint(fit), tolerance = 1e-12, label = label)
  }
})

test_that("ML fits of one-way data give Student's interval per group and Welch's for differences", {
  d <- oneway_data(c(4, 7, 5), c(1, 3, 0.5), 8)
  for (method in c("ML", "REML")) {
    cells <- fit_hetero_lm(y ~ g - 1, ~ g, data = d, method = method, tol = 1e-12)
    diffs <- fit_hetero_lm(y ~ g, ~ g, data = d, method = method, tol = 1e-12)
    for (lev in levels(d$g)) {
      label <- paste(method, lev)
      own <- t.test(d$y[d$g == lev], conf.level = 0.9)
      expect_equal(unname(confint(cells, paste0("g", lev), level = 0.9)[1, ]), as.numeric(own$conf.int),
                   tolerance = 1e-8, label = label)
      if (lev == "a") next
      tt <- t.test(y ~ g, data = droplevels(d[d$g %in% c("a", lev), ]))
      expect_equal(attr(summary(diffs)$mean, "df")[[paste0("g", lev)]], unname(tt$parameter), tolerance = 1e-8, label = label)
      expect_equal(summary(diffs)$mean[paste0("g", lev), "Pr(>|t|)"], tt$p.value, tolerance = 1e-8, label = label)
    }
  }
})

test_that("an ML fit's inference on the mean is the REML fit's, around ML's estimates", {
  d <- oneway_data(c(6, 6, 6, 6), c(1, 1.5, 2, 3), 11)
  d$x <- runif(24, 0, 2)
  for (variance in list(~ g, ~ x, ~ g + x)) {
    label <- deparse(variance)
    ml <- fit_hetero_lm(y ~ x, variance, data = d, tol = 1e-12)
    re <- fit_hetero_lm(y ~ x, variance, data = d, method = "REML", tol = 1e-12)
    expect_equal(vcov(ml, adjusted = TRUE), vcov(re, adjusted = TRUE), tolerance = 1e-8, label = label)
    expect_equal(attr(summary(ml)$mean, "df"), attr(summary(re)$mean, "df"), tolerance = 1e-8, label = label)
    half <- function(ci) ci[, 2] - ci[, 1]
    expect_equal(half(confint(ml)), half(confint(re)), tolerance = 1e-8, label = label)
    expect_equal(rowMeans(confint(ml)), coef(ml), tolerance = 1e-12, label = label)
    shown <- capture.output(print(summary(ml)))
    expect_true(any(grepl("Kenward-Roger's degrees of freedom, standard errors and df at the REML variances", shown)), label = label)
    expect_false(any(grepl("REML variances", capture.output(print(summary(re))))))
    # the ML estimates and their plug-in covariance are ML's own (gls's)
    expect_gt(max(abs(coef(ml, "variance") - coef(re, "variance"))), 1e-3)
    expect_true(all(diag(vcov(ml)) < diag(vcov(re, adjusted = TRUE))), label = label)
    # a new observation's variance in a prediction interval is REML's too
    new <- data.frame(x = c(0.3, 1.7), g = c("b", "d"))
    pm <- predict(ml, new, interval = "prediction", se.fit = TRUE)
    pr <- predict(re, new, interval = "prediction", se.fit = TRUE)
    expect_equal(pm$df, pr$df, tolerance = 1e-8, label = label)
    expect_equal(unname(pm$fit[, "upr"] - pm$fit[, "lwr"]), unname(pr$fit[, "upr"] - pr$fit[, "lwr"]),
                 tolerance = 1e-8, label = label)
    if (requireNamespace("emmeans", quietly = TRUE)) {
      em <- as.data.frame(emmeans::emmeans(ml, ~ x, at = list(x = c(0.5, 1.5))))
      er <- as.data.frame(emmeans::emmeans(re, ~ x, at = list(x = c(0.5, 1.5))))
      expect_equal(em[, c("SE", "df")], er[, c("SE", "df")], tolerance = 1e-8, label = label)
    }
  }
})

test_that("an ML fit whose restricted fit fails says its inference is at the ML variances", {
  set.seed(3)
  d <- data.frame(x = stats::rnorm(20), g = gl(4, 5))
  d$y <- 1 + d$x + stats::rnorm(20, sd = c(1, 2, 4, 8)[d$g])
  ok <- fit_hetero_lm(y ~ x, variance = ~ g, data = d, method = "ML")
  expect_false(is.null(ok$inference))
  # no restricted fit is found: the fit warns once and keeps ML's variances
  ns <- asNamespace("vekra")
  found <- get("hetero_reml_variances", envir = ns)
  unlockBinding("hetero_reml_variances", ns)
  assign("hetero_reml_variances", function(...) NULL, envir = ns)
  on.exit({ assign("hetero_reml_variances", found, envir = ns); lockBinding("hetero_reml_variances", ns) })
  expect_warning(fit <- fit_hetero_lm(y ~ x, variance = ~ g, data = d, method = "ML"),
                 "^fit_hetero_lm\\(\\): the restricted fit from the ML estimate did not converge; .*ML variances$")
  expect_null(fit$inference)
  expect_identical(coef(fit), coef(ok))
})

test_that("prediction intervals take the df of the mean part's interval plus the new variance", {
  d <- oneway_data(c(8, 8, 8), c(1, 2, 4), 5)
  d$x <- runif(24, 0, 2)
  new <- data.frame(x = c(0.1, 1, 1.9), g = c("a", "b", "c"))
  for (method in c("ML", "REML")) {
    fit <- fit_hetero_lm(y ~ x, ~ g, data = d, method = method)
    for (df in c("kenward-roger", "satterthwaite")) {
      label <- paste(method, df)
      ci <- predict(fit, new, interval = "confidence", se.fit = TRUE, df = df)
      # a new observation of weight 1e12 adds (almost) no variance: its df
      # are those of the mean's interval
      tiny <- predict(fit, new, interval = "prediction", weights = 1e12, se.fit = TRUE, df = df)
      expect_equal(tiny$df, ci$df, tolerance = 1e-6, label = label)
    }
  }
})

test_that("the likelihood ratio of a group variance term, Bartlett-corrected, is bartlett.test()", {
  cases <- list(list(sizes = c(5, 5, 5, 5), sds = c(1, 1.5, 2, 3)),
                list(sizes = c(3, 9, 4), sds = c(1, 1, 2)),
                list(sizes = c(12, 7), sds = c(2, 1)))
  for (cs in cases) for (method in c("ML", "REML")) {
    d <- oneway_data(cs$sizes, cs$sds, 17)
    label <- paste(method, paste(cs$sizes, collapse = "/"))
    fit <- fit_hetero_lm(y ~ g, ~ g, data = d, method = method, tol = 1e-12)
    ref <- bartlett.test(y ~ g, data = d)
    tab <- anova(fit)
    k <- length(cs$sizes)
    nu <- cs$sizes - 1
    expect_equal(tab$Bartlett, 1 + (sum(1 / nu) - 1 / sum(nu)) / (3 * (k - 1)), tolerance = 1e-10, label = label)
    expect_equal(tab$L.Ratio / tab$Bartlett, unname(ref$statistic), tolerance = 1e-8, label = label)
    expect_equal(tab$`Pr(>Chisq)`, ref$p.value, tolerance = 1e-8, label = label)
  }
})

test_that("the Bartlett term of a log-linear variance model is Lawley's double sum", {
  set.seed(2)
  n <- 9
  Z <- cbind(1, runif(n), rep(0:1, length.out = n))
  a <- runif(n, 0.2, 0.5)
  brute <- function(Z, a) {
    k <- Z %*% solve(crossprod(Z, Z * a), t(Z))
    m <- diag(k)
    s <- 0
    for (i in seq_len(n)) for (j in seq_len(n)) {
      s <- s + a[i] * a[j] * (k[i, j]^3 / 6 + k[i, i] * k[i, j] * k[j, j] / 4)
    }
    s - sum(a * m^2) / 4
  }
  for (cols in list(1, 1:2, 1:3, 2:3)) {
    expect_equal(vekra:::bartlett_term(Z[, cols, drop = FALSE], a), brute(Z[, cols, drop = FALSE], a),
                 tolerance = 1e-12, label = paste(cols, collapse = ""))
  }
  # groups of rows of one shape: a third of the sum of 1 / (2 * total shape)
  G <- cbind(rep(1:0, c(4, 5)), rep(0:1, c(4, 5)))
  expect_equal(vekra:::bartlett_term(G, rep(0.3, n)), (1 / 2.4 + 1 / 3) / 3, tolerance = 1e-12)
  expect_identical(vekra:::bartlett_term(Z[, 0, drop = FALSE], a), 0)
})

test_that("small-sample inference does not depend on the response's units", {
  d <- oneway_data(c(5, 5, 5, 5), c(1, 1.5, 2, 3), 23)
  d$x <- runif(20, 0, 2)
  new <- data.frame(x = c(0.5, 1.5), g = c("a", "d"))
  for (method in c("ML", "REML")) {
    base <- fit_hetero_lm(y ~ g + x, ~ g + x, data = d, method = method, tol = 1e-12)
    for (s in c(1e-150, 3.7, 1e150)) {
      fit <- fit_hetero_lm(y ~ g + x, ~ g + x, data = transform(d, y = y * s), method = method, tol = 1e-12)
      label <- paste(method, format(s))
      expect_equal(confint(fit, level = 0.9) / s, confint(base, level = 0.9), tolerance = 1e-9, label = label)
      expect_equal(attr(summary(fit)$mean, "df"), attr(summary(base)$mean, "df"), tolerance = 1e-9, label = label)
      expect_equal(predict(fit, new, interval = "prediction") / s, predict(base, new, interval = "prediction"),
                   tolerance = 1e-9, label = label)
      expect_equal(anova(fit)[, c("L.Ratio", "Bartlett", "Pr(>Chisq)")], anova(base)[, c("L.Ratio", "Bartlett", "Pr(>Chisq)")],
                   tolerance = 1e-8, label = label)
      if (requireNamespace("emmeans", quietly = TRUE)) {
        em <- as.data.frame(emmeans::emmeans(fit, ~ g))
        eb <- as.data.frame(emmeans::emmeans(base, ~ g))
        expect_equal(em$df, eb$df, tolerance = 1e-9, label = label)
      }
    }
  }
})
