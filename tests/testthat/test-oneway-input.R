# What fit_group_effects() is given as its groups: the formula's '.', a
# single group, a covariate where groups were meant, a matrix whose samples
# are in its columns, a matrix without features. Each is refused with a
# message that names the function and says what to do, or fitted as meant.

test_that("'.' in the formula stands for the other variables of data, and only one may be left", {
  set.seed(11)
  d <- data.frame(y = rnorm(12), h = gl(2, 6, labels = c("p", "q")), g = gl(3, 1, 12, labels = c("a", "b", "c")))
  named <- fit_group_effects(y ~ g, data = d)
  dotted <- fit_group_effects(y ~ ., data = d[, c("y", "g")])
  for (f in c("effects", "se", "df", "means", "sigma2", "grand_mean")) {
    expect_identical(dotted[[f]], named[[f]], label = f)
  }
  expect_identical(dotted$group_name, "g")
  # the matrix response of a list, features in columns and in rows
  Y <- cbind(y1 = d$y, y2 = d$y^2)
  many <- fit_group_effects(Y ~ ., data = list(Y = Y, g = d$g))
  expect_identical(many$effects, fit_group_effects(Y, d$g)$effects)
  tY <- t(Y)
  rows <- fit_group_effects(tY ~ ., data = list(tY = tY, g = d$g), features = "rows")
  expect_identical(rows$effects, many$effects)
  cases <- list(
    list(quote(fit_group_effects(y ~ ., data = d)), "'y' is the formula y ~ ., where '.' stands for 2 variables \\(h, g\\); one grouping variable"),
    list(quote(fit_group_effects(y ~ ., data = d[, "y", drop = FALSE])), "'y' is the formula y ~ ., where '.' stands for no variable"),
    list(quote(fit_group_effects(y ~ ., data = NULL)), "'y' is the formula y ~ ., and there is no 'data' for '.' to stand for"),
    list(quote(fit_group_effects(y ~ g + h, data = d)), "'y' is the formula y ~ g \\+ h; a formula 'response ~ group' with one grouping variable")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), paste0("^fit_group_effects\\(\\): ", cs[[2]]), info = deparse1(cs[[1]]))
  y <- d$y
  expect_error(fit_group_effects(y ~ .), "^fit_group_effects\\(\\): .*there is no 'data' for '.' to stand for")
})

test_that("groups that cannot be compared, or are not groups, are refused with what to do", {
  set.seed(12)
  Y <- matrix(rnorm(40), 4, 10)      # 10 samples in the columns
  cases <- list(
    list(quote(fit_group_effects(c(1, 2, 3, 4, 5, 7), rep(1, 6))),
         "'g' has a single group, \"1\"; at least two groups are needed to compare their means \\(as in oneway.test\\(\\)\\)"),
    list(quote(fit_group_effects(count ~ spray, data = subset(InsectSprays, spray == "C"))),
         "'spray' has a single group, \"C\""),
    list(quote(fit_group_effects(matrix(rnorm(12), 6), rep("a", 6))), "'g' has a single group"),
    list(quote(fit_group_effects(mtcars$mpg, mtcars$wt)),
         "'g' looks like a continuous covariate: 29 distinct values among 32 observations, 29 of them not whole numbers \\('g'\\[1\\] is 2.62\\); .*cut\\(g, breaks\\)"),
    list(quote(fit_group_effects(mpg ~ wt, data = mtcars)), "'wt' looks like a continuous covariate: .*factor\\(wt\\)"),
    # whole numbers with many values: singletons, named as a likely covariate
    list(quote(fit_group_effects(mtcars$mpg, mtcars$hp)),
         "'g' has 1 observation in group \"52\"; every group needs at least two \\('g' has 22 distinct values among 32 observations: is it a covariate"),
    list(quote(fit_group_effects(Y, rep(1:2, 5))),
         "'g' has 10 elements; one group per observation \\(4\\) is expected; it matches ncol\\(y\\) \\(10\\): give features = \"rows\""),
    list(quote(fit_group_effects(matrix(numeric(0), 10, 0), rep(1:2, 5))),
         "'y' is a 10 x 0 matrix without features; at least one feature \\(a column\\) is expected"),
    list(quote(fit_group_effects(matrix(numeric(0), 0, 10), rep(1:2, 5), features = "rows")),
         "'y' is a 0 x 10 matrix without features; at least one feature \\(a row\\) is expected")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), paste0("^fit_group_effects\\(\\): ", cs[[2]]), info = deparse1(cs[[1]]))
  # the hint is not given where the lengths do not match either way, and the
  # suggested call fits
  expect_error(fit_group_effects(Y, rep(1:2, 4)), "one group per observation \\(4\\) is expected$")
  expect_identical(fit_group_effects(Y, rep(1:2, 5), features = "rows")$effects,
                   fit_group_effects(t(Y), rep(1:2, 5))$effects)
  # whole-number codes held as doubles are groups, as integers are
  y <- c(2, 4, 3, 8, 9, 7)
  expect_identical(coef(fit_group_effects(y, c(-1, -1, 0, 0, 5, 5))),
                   coef(fit_group_effects(y, c(-1L, -1L, 0L, 0L, 5L, 5L))))
})

test_that("groups in every form give the factor of factor() and the fit of that factor", {
  set.seed(12)
  N <- 30L
  base <- sample(rep(1:5, 6))
  y <- rnorm(N, base, base / 2)
  top <- 2L * N + 1024L   # codes up to here are grouped by their counts, beyond by hashing
  cases <- list(
    codes = base, gaps = base * 7L, unordered = c(9L, 2L, 30L, 4L, 11L)[base],
    at_limit = c(1L, 2L, 3L, 4L, top)[base], past_limit = c(1L, 2L, 3L, 4L, top + 1L)[base],
    negative = base - 3L, doubles = base * 2, big_doubles = base + 2^30,
    labels = c("b", "a", "B", "aa", "_")[base], factor = factor(base),
    unused_levels = factor(letters[base], levels = letters[7:1]),
    ordered = factor(base, levels = 5:1, ordered = TRUE))
  for (nm in names(cases)) {
    g <- cases[[nm]]
    fit <- fit_group_effects(y, g)
    expect_identical(fit$group, droplevels(factor(g)), info = nm)
    # the same fit as from that factor, whose levels are all used
    same <- fit_group_effects(y, droplevels(factor(g)))
    fit$call <- same$call <- NULL
    expect_identical(fit, same, info = nm)
  }
})

test_that("missing observations are dropped as model.frame() drops them, under every na.action", {
  set.seed(13)
  g <- rep(c("u", "v", "w"), 6)
  y <- rnorm(18)
  y[c(2, 9)] <- NA
  g[c(5, 9, 16)] <- NA
  frame <- function(act) stats::model.frame(~ y + g, data = list(y = y, g = g), na.action = act)
  for (act in list("na.omit", stats::na.omit, na.exclude, "na.exclude")) {
    fit <- fit_group_effects(y, g, na.action = act)
    mf <- frame(act)
    expect_identical(fit$na.action, attr(mf, "na.action"))
    expect_identical(fit$y, mf$y)
    expect_identical(fit$group, factor(mf$g))
  }
  expect_identical(fit_group_effects(y, factor(g))$na.action, attr(frame("na.omit"), "na.action"))
  expect_length(fitted(fit_group_effects(y, g, na.action = na.exclude)), 18L)
  expect_error(fit_group_effects(y, g, na.action = "na.fail"), "missing values")
  expect_error(fit_group_effects(y, g, na.action = na.pass), "'g' has 3 missing values")
  # a user's na.action and named data go through model.frame()
  keep_two <- function(d) d[stats::complete.cases(d), , drop = FALSE][-1L, , drop = FALSE]
  expect_identical(fit_group_effects(y, g, na.action = keep_two)$N, 13L)
  named <- stats::setNames(y, paste0("o", 1:18))
  expect_identical(fit_group_effects(named, g)$effects, fit_group_effects(y, g)$effects)
})

test_that("one response handed to workers gives the fit made here", {
  skip_if_not_installed("BiocParallel")
  set.seed(14)
  g <- rep(c("a", "b", "c"), 10)
  y <- rnorm(30, seq_along(g) %% 3)
  for (robust in c("none", "huber")) {
    here <- fit_group_effects(y, g, robust = robust)
    there <- fit_group_effects(y, g, robust = robust, BPPARAM = BiocParallel::SerialParam())
    here$call <- there$call <- NULL
    expect_identical(there, here)
  }
})
