# Many responses at once: every feature's numbers are the single-response
# fit's, bit for bit, in either orientation and split across workers.

set.seed(15)
g <- factor(rep(c("ctrl", "a", "b"), times = c(5, 4, 6)))
Y <- matrix(rnorm(15 * 7) * 10^sample(-2:2, 7, TRUE)[col(matrix(0, 15, 7))], 15, 7,
            dimnames = list(NULL, sprintf("f%d", 1:7)))
Y[, 3] <- Y[, 3] + c(ctrl = 0, a = 5, b = -1)[g]

fields_group <- c("effects", "se", "df", "means", "sigma2", "var_means")
fields_feature <- c("grand_mean", "grand_se", "grand_df", "F", "df2", "p.value")

expect_same_as_single <- function(many, j, single) {
  for (f in fields_group) expect_bits(unname(many[[f]][, j]), unname(single[[f]]), label = paste(f, j))
  for (f in fields_feature) expect_bits(unname(many[[f]][j]), unname(single[[f]]), label = paste(f, j))
}

test_that("each column is the single-response fit of that column, bit for bit", {
  for (opts in list(list(), list(variance = "ml"), list(robust = "huber"), list(robust = "biweight"),
                    list(center = "precision"), list(center = "precision", robust = "huber"))) {
    many <- do.call(fit_group_effects, c(list(Y, g), opts))
    expect_s3_class(many, "vekra_groupfits")
    expect_identical(dimnames(many$effects), list(levels(g), colnames(Y)))
    for (j in seq_len(ncol(Y))) {
      expect_same_as_single(many, j, do.call(fit_group_effects, c(list(Y[, j], g), opts)))
    }
  }
})

test_that("features in rows, the formula form and a two-worker cluster give the same bits", {
  cols <- fit_group_effects(Y, g)
  rows <- fit_group_effects(t(Y), g, features = "rows")
  d <- list(Y = Y, g = g)
  form <- fit_group_effects(Y ~ g, data = d)
  tY <- t(Y)
  form_rows <- fit_group_effects(tY ~ g, features = "rows")
  for (other in list(rows, form, form_rows)) {
    for (f in c(fields_group, fields_feature)) expect_bits(other[[f]], cols[[f]], label = f)
  }
  skip_on_cran()
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), .libPaths()[1L])
  split <- fit_group_effects(Y, g, cl = cl)
  for (f in c(fields_group, fields_feature)) expect_bits(split[[f]], cols[[f]], label = f)
})

test_that("the summary has one row per feature with Welch's test and adjusted p-values", {
  fit <- fit_group_effects(Y, g)
  s <- summary(fit)
  expect_identical(s$feature, colnames(Y))
  for (j in seq_len(ncol(Y))) {
    ref <- oneway.test(Y[, j] ~ g, var.equal = FALSE)
    expect_equal(s$F[j], unname(ref$statistic), tolerance = 1e-10)
    expect_equal(s$p.value[j], ref$p.value, tolerance = 1e-10)
  }
  expect_equal(s$p.adjusted, p.adjust(s$p.value, "BH"))
  expect_equal(summary(fit, adjust = "holm")$p.adjusted, p.adjust(s$p.value, "holm"))
  sorted <- summary(fit, sort = TRUE)
  expect_false(is.unsorted(sorted$p.value))
  expect_identical(sorted$feature[1], "f3")
  expect_s3_class(as.data.frame(fit), "data.frame")
  expect_output(print(s), "Welch tests of equal means for 7 features")
})

test_that("missing values are refused, flat features get NA statistics and one warning", {
  bad <- Y
  bad[4, 6] <- NA
  expect_error(fit_group_effects(bad, g), "'y' has NA at feature 6 \\(f6\\), sample 4")
  expect_error(fit_group_effects(t(bad), g, features = "rows"), "feature 6 \\(f6\\), sample 4")
  flat <- Y
  flat[g == "a", 2] <- 1
  flat[g == "b", 5] <- 2
  expect_warning(fit <- fit_group_effects(flat, g), "2 of 7 features have a group with no spread")
  expect_true(all(is.na(fit$effects[, c(2, 5)])))
  expect_true(all(is.na(fit$p.value[c(2, 5)])))
  expect_bits(fit$p.value[-c(2, 5)], fit_group_effects(Y, g)$p.value[-c(2, 5)])
  expect_error(fit_group_effects(Y, g[-1]), "'g' has 14 elements; one group per observation \\(15\\)")
  expect_error(fit_group_effects(Y, g, cl = 2), "'cl' is a double vector; a cluster")
})
