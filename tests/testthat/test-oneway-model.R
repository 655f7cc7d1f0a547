# The one-way fit as a model object: emmeans against t.test and the fit's
# own effects, and the model plumbing against lm() on the same data.

test_that("emmeans: pairs() are Welch's t tests and eff contrasts the effects", {
  skip_if_not_installed("emmeans")
  fit <- fit_group_effects(count ~ spray, data = InsectSprays)
  emm <- emmeans::emmeans(fit, ~ spray)
  grid <- as.data.frame(emm)
  expect_equal(grid$emmean, unname(fit$means), tolerance = 1e-12)
  expect_equal(grid$SE, unname(sqrt(fit$var_means)), tolerance = 1e-12)
  pr <- as.data.frame(pairs(emm, adjust = "none"))
  lev <- levels(InsectSprays$spray)
  pairs_ <- utils::combn(lev, 2L)
  for (j in seq_len(ncol(pairs_))) {
    a <- pairs_[1L, j]
    b <- pairs_[2L, j]
    ref <- t.test(InsectSprays$count[InsectSprays$spray == a], InsectSprays$count[InsectSprays$spray == b])
    row <- pr[pr$contrast == paste(a, "-", b), ]
    expect_equal(row$estimate, unname(diff(rev(ref$estimate))), tolerance = 1e-10)
    expect_equal(row$t.ratio, unname(ref$statistic), tolerance = 1e-10)
    expect_equal(row$df, unname(ref$parameter), tolerance = 1e-10)
    expect_equal(row$p.value, ref$p.value, tolerance = 1e-10)
  }
  eff <- as.data.frame(emmeans::contrast(emm, "eff"))
  expect_equal(eff$estimate, unname(coef(fit)), tolerance = 1e-12)
  expect_equal(eff$SE, unname(fit$se), tolerance = 1e-12)
  # the default method's fit names its group "g"
  plain <- fit_group_effects(InsectSprays$count, InsectSprays$spray)
  expect_equal(as.data.frame(emmeans::emmeans(plain, ~ g))$emmean, grid$emmean)
})

test_that("formula, terms, model frame and design, update, sigma, df.residual, deviance", {
  d <- data.frame(y = c(1, 2, 4, 3, 5, 9, 8, 6, NA, 7), g = rep(c("a", "b", "c"), c(3, 3, 4)))
  fit <- fit_group_effects(y ~ g, data = d)
  ref <- lm(y ~ 0 + g, data = d)
  expect_identical(formula(fit), y ~ g)
  expect_identical(attr(terms(fit), "term.labels"), "g")
  expect_identical(model.frame(fit)$y, model.frame(ref)$y)
  expect_equal(unname(model.matrix(fit)[, ]), unname(model.matrix(ref)[, ]))
  expect_identical(colnames(model.matrix(fit)), c("a", "b", "c"))
  expect_identical(df.residual(fit), df.residual(ref))
  expect_equal(deviance(fit), deviance(ref))
  expect_equal(sigma(fit), sqrt(fit$sigma2))
  expect_named(sigma(fit), c("a", "b", "c"))
  expect_identical(coef(update(fit, . ~ .)), coef(fit))
  expect_identical(coef(update(fit, robust = "huber")), coef(fit_group_effects(y ~ g, data = d, robust = "huber")))
  expect_identical(update(fit, center = "precision")$center, "precision")
  expect_equal(formula(fit_group_effects(d$y[-9], d$g[-9])), y ~ g, ignore_formula_env = TRUE)
})

test_that("augment() adds fitted values and residuals to the model frame", {
  skip_if_not_installed("generics")
  fit <- fit_group_effects(weight ~ feed, data = chickwts)
  au <- generics::augment(fit)
  expect_named(au, c("weight", "feed", ".fitted", ".resid", ".std.resid"))
  expect_equal(au$.fitted + au$.resid, chickwts$weight)
  expect_equal(au$.std.resid, unname(residuals(fit, type = "pearson")))
  expect_error(generics::augment(fit, data = chickwts[1:3, ]), "augment\\(\\): 'data' has 3 rows")
})

# Fitted values and residuals are made from y, the groups and the locations
# when asked for: each observation's own group location found by its label,
# and y less it, bit for bit, NA-padded where na.exclude dropped a row.
test_that("fitted values and residuals are each observation's group location and y less it", {
  set.seed(12)
  g <- factor(sample(c("p", "q", "r", "s"), 30, replace = TRUE), levels = c("s", "p", "q", "r", "unused"))
  y <- structure(rnorm(30, as.integer(g)) * 1e3, names = paste0("o", 1:30))
  y[c(4, 17)] <- NA
  for (robust in c("none", "huber")) {
    fit <- fit_group_effects(y, g, robust = robust, na.action = na.exclude)
    kept <- !is.na(y)
    at <- unname(fit$means[as.character(g[kept])])
    expected_fitted <- rep(NA_real_, 30)
    expected_fitted[kept] <- at
    expected_resid <- rep(NA_real_, 30)
    expected_resid[kept] <- unname(y[kept]) - at
    expect_bits(unname(fitted(fit)), expected_fitted, label = paste("fitted,", robust))
    expect_bits(unname(residuals(fit)), expected_resid, label = paste("residuals,", robust))
    expect_bits(unname(residuals(fit, type = "pearson")[kept]),
                (unname(y[kept]) - at) / sqrt(unname(fit$sigma2[as.character(g[kept])])))
    expect_bits(deviance(fit), sum((unname(y[kept]) - at)^2))
    # nothing of the observations' length is kept beside y and the groups
    per_obs <- vapply(fit, function(x) is.atomic(x) && length(x) == sum(kept), NA)
    expect_setequal(names(fit)[per_obs], c("y", "group"))
  }
})
