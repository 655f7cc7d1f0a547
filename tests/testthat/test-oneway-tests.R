# Tests of equal means under unequal variances over columns of locations:
# Alexander-Govern against onewaytests and a scalar reference from the
# published formulas, the parametric bootstrap against a draw-by-draw
# reference, its limit, its size, its seeding, and bad input.

# Group means, variances of the means and sizes of data y by groups g,
# computed apart from the package.
group_summary <- function(y, g) {
  g <- droplevels(as.factor(g))
  n <- c(table(g))
  list(m = cbind(tapply(y, g, mean)), v = cbind(tapply(y, g, stats::var) / n), n = n)
}

datasets <- list(
  list(name = "InsectSprays", data = InsectSprays, formula = count ~ spray),
  list(name = "chickwts", data = chickwts, formula = weight ~ feed),
  list(name = "warpbreaks", data = warpbreaks, formula = breaks ~ tension)
)

# Alexander and Govern (1994), one column at a time, as published.
ref_alexander_govern <- function(m, v, n) {
  K <- length(m)
  w <- 1 / v
  centre <- sum(w * m) / sum(w)
  z <- numeric(K)
  for (k in seq_len(K)) {
    t <- (m[k] - centre) / sqrt(v[k])
    nu <- n[k] - 1
    a <- nu - 0.5
    b <- 48 * a^2
    c <- sqrt(a * log(1 + t^2 / nu))
    z[k] <- c + (c^3 + 3 * c) / b - (4 * c^7 + 33 * c^5 + 240 * c^3 + 855 * c) / (10 * b^2 + 8 * b * c^4 + 1000 * b)
  }
  statistic <- sum(z^2)
  c(statistic = statistic, p.value = pchisq(statistic, K - 1, lower.tail = FALSE))
}

test_that("Alexander-Govern equals onewaytests::ag.test on real and simulated data", {
  skip_if_not_installed("onewaytests")
  set.seed(41)
  sim <- lapply(list(list(n = c(3, 5, 8, 20), sd = c(1, 4, 0.5, 2)),
                     list(n = c(2, 2), sd = c(1, 3)),
                     list(n = c(4, 4, 4, 4, 4, 4, 4, 4, 4, 4), sd = 1:10)), function(cs) {
    g <- factor(rep(sprintf("g%02d", seq_along(cs$n)), times = cs$n))
    list(name = paste(cs$n, collapse = ","), data = data.frame(y = rnorm(length(g), 0, cs$sd[g]) + as.integer(g) / 4, g = g),
         formula = y ~ g)
  })
  for (ds in c(datasets, sim)) {
    ref <- getExportedValue("onewaytests", "ag.test")(ds$formula, ds$data, verbose = FALSE)  # not in Suggests: no Debian package
    s <- group_summary(ds$data[[all.vars(ds$formula)[1]]], ds$data[[all.vars(ds$formula)[2]]])
    got <- vekra:::alexander_govern_columns(s$m, s$v, s$n)
    expect_equal(got$statistic, ref$statistic, tolerance = 1e-8, info = ds$name)
    expect_equal(got$p.value, ref$p.value, tolerance = 1e-8, info = ds$name)
    expect_identical(got$df, as.numeric(ref$parameter), info = ds$name)
  }
})

test_that("Alexander-Govern reproduces values recorded from onewaytests and the published formulas column by column", {
  # onewaytests 3.2, ag.test(formula, data)
  recorded <- list(InsectSprays = c(75.184734755878694, 5, 8.5126866279620083e-15),
                   chickwts = c(45.796727978605311, 5, 9.9899720547919241e-09),
                   warpbreaks = c(9.7643361924855885, 2, 0.0075805608125298386))
  for (ds in datasets) {
    s <- group_summary(ds$data[[all.vars(ds$formula)[1]]], ds$data[[all.vars(ds$formula)[2]]])
    got <- vekra:::alexander_govern_columns(s$m, s$v, s$n)
    expect_equal(c(got$statistic, got$df, got$p.value), recorded[[ds$name]], tolerance = 1e-10, info = ds$name)
  }
  # many columns at once, of very different spreads and sizes, some far from the null
  set.seed(7)
  K <- 6
  p <- 300
  n <- c(2, 3, 5, 9, 15, 40)
  m <- matrix(rnorm(K * p, sd = rep(c(0.1, 1, 10), each = K * p / 3)), K, p)
  v <- matrix(rchisq(K * p, n - 1) / (n - 1), K, p) * exp(rnorm(K * p, sd = 2))
  got <- vekra:::alexander_govern_columns(m, v, n)
  ref <- sapply(seq_len(p), function(j) ref_alexander_govern(m[, j], v[, j], n))
  expect_equal(got$statistic, ref["statistic", ], tolerance = 1e-12)
  expect_equal(got$p.value, ref["p.value", ], tolerance = 1e-12)
  expect_true(min(got$p.value) < 1e-6 && max(got$p.value) > 0.5)
  one <- vekra:::alexander_govern_columns(m[, 17, drop = FALSE], v[, 17, drop = FALSE], n)
  expect_identical(one$statistic, got$statistic[17])
})

test_that("columns with a variance that is 0 or not finite get NA, the others their own numbers", {
  m <- matrix(c(1, 2, 3, 1, 2, 3, 1, 2, 3, 0, 5, 1), 3, 4)
  v <- matrix(c(0.1, 0.2, 0.3, 0, 0.2, 0.3, 0.1, Inf, 0.3, 0.4, 0.5, 0.6), 3, 4)
  n <- c(4, 5, 6)
  ag <- vekra:::alexander_govern_columns(m, v, n)
  pb <- vekra:::bootstrap_means_columns(m, v, n, B = 500L)
  for (r in list(ag, pb)) {
    expect_identical(is.na(r$statistic), c(FALSE, TRUE, TRUE, FALSE))
    expect_identical(is.na(r$p.value), c(FALSE, TRUE, TRUE, FALSE))
  }
  expect_identical(pb$p.value[c(1, 4)], vekra:::bootstrap_means_columns(m[, c(1, 4)], v[, c(1, 4)], n, B = 500L)$p.value)
})

# The bootstrap p-value draw by draw: locations m*_k = Z_k sqrt(v_k) and
# variances v*_k = v_k U_k from the draws of bootstrap_means_columns() (B
# columns of K standard normals, then B columns of K chi-squares over their
# degrees of freedom), the statistic in its published form.
ref_bootstrap <- function(m, v, n, B, seed) {
  K <- nrow(m)
  old <- RNGkind()
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  Z <- matrix(rnorm(K * B), K, B)
  U <- matrix(rchisq(K * B, df = rep(n - 1, B)), K, B) / (n - 1)
  RNGkind(old[1], old[2], old[3])
  stat <- function(x, s2) sum(x^2 / s2) - sum(x / s2)^2 / sum(1 / s2)
  res <- matrix(NA_real_, 2, ncol(m), dimnames = list(c("statistic", "p.value"), NULL))
  for (j in seq_len(ncol(m))) {
    T0 <- stat(m[, j], v[, j])
    hits <- 0
    for (b in seq_len(B)) {
      if (stat(Z[, b] * sqrt(v[, j]), v[, j] * U[, b]) >= T0) hits <- hits + 1
    }
    res[, j] <- c(T0, hits / B)
  }
  res
}

test_that("the bootstrap p-value is the share of null draws at or above the statistic, over chunks of any size", {
  set.seed(12)
  K <- 4
  p <- 9
  n <- c(3, 4, 6, 10)
  m <- matrix(rnorm(K * p, sd = 0.6), K, p)
  v <- matrix(rchisq(K * p, n - 1) / (n - 1) / n, K, p) * c(1, 4, 9, 16)
  ref <- ref_bootstrap(m, v, n, B = 400L, seed = 5L)
  for (chunk in c(2^21, 400 * 2, 1)) {
    got <- vekra:::bootstrap_means_columns(m, v, n, B = 400L, seed = 5L, chunk = chunk)
    expect_equal(got$statistic, ref["statistic", ], tolerance = 1e-12, info = chunk)
    expect_identical(got$p.value, ref["p.value", ], info = chunk)
    expect_equal(got$mc_se, sqrt(got$p.value * (1 - got$p.value) / 400), info = chunk)
    expect_identical(got$B, 400L)
  }
  expect_true(length(unique(got$p.value)) > 5)
  # the statistic is the numerator of Welch's F before its division by K - 1
  w <- vekra:::welch_columns(m, v, n)
  lambda <- colSums((1 - sweep(1 / v, 2, colSums(1 / v), "/"))^2 / (n - 1))
  expect_equal(got$statistic, w$F * (K - 1) * (1 + 2 * (K - 2) * lambda / (K^2 - 1)))
})

test_that("anova() of a fit gives the Alexander-Govern values of onewaytests and the bootstrap of its locations", {
  # onewaytests 3.2, ag.test(formula, data)
  recorded <- c(InsectSprays = 8.5126866279620083e-15, chickwts = 9.9899720547919241e-09,
                warpbreaks = 0.0075805608125298386)
  for (ds in datasets) {
    fit <- fit_group_effects(ds$formula, data = ds$data)
    expect_equal(anova(fit, test = "alexander-govern")$p.value, recorded[[ds$name]], tolerance = 1e-10, info = ds$name)
    s <- group_summary(ds$data[[all.vars(ds$formula)[1]]], ds$data[[all.vars(ds$formula)[2]]])
    pb <- anova(fit, test = "bootstrap", B = 2000L, seed = 3L)
    ref <- ref_bootstrap(s$m, s$v, s$n, B = 2000L, seed = 3L)
    expect_equal(pb$statistic, ref[["statistic", 1]], tolerance = 1e-10, info = ds$name)
    expect_identical(pb$p.value, ref[["p.value", 1]], info = ds$name)
  }
})

test_that("with large groups the bootstrap p-value tends to the chi-square on K - 1 df", {
  # U_k -> 1, so T* -> sum Z^2 - (sum Z / sqrt(v))^2 / sum 1 / v ~ chi^2_{K-1}
  K <- 5
  n <- rep(1e6, K)
  v <- c(1, 2, 4, 8, 16) / 1e6
  target <- qchisq(c(0.5, 0.2, 0.05, 0.01), K - 1, lower.tail = FALSE)
  # locations along one direction, scaled to give each target statistic
  d <- c(1, -1, 2, 0, -2) * sqrt(v)
  unit <- sum(d^2 / v) - sum(d / v)^2 / sum(1 / v)
  m <- outer(d, sqrt(target / unit)) + 100
  got <- vekra:::bootstrap_means_columns(m, cbind(v, v, v, v), n, B = 40000L, seed = 3L)
  expect_equal(got$statistic, target, tolerance = 1e-8)
  expect_true(all(abs(got$p.value - c(0.5, 0.2, 0.05, 0.01)) < 4 * got$mc_se + 1e-3), info = format(got$p.value))
})

test_that("the bootstrap keeps its size under unequal variances, where Welch's test does not", {
  # null data, one replicate per column; at 3 per group the bootstrap is
  # conservative (bench/size-oneway-tests.R: 0.025-0.041 at K = 5 and 10),
  # Welch's test rejects 14-17% at K = 10; at 10 per group both near 0.05
  size_of <- function(K, n, sds, R, seed) {
    set.seed(seed)
    g <- rep(seq_len(K), each = n)
    Y <- matrix(rnorm(length(g) * R, sd = sds[g]), length(g), R)
    m <- rowsum(Y, g) / n
    v <- rowsum((Y - m[g, ])^2, g) / (n - 1) / n
    # one call's columns share their null draws: batches of replicates, a
    # seed each, so that the rate is not that of one bootstrap sample
    pb <- unlist(lapply(split(seq_len(R), (seq_len(R) - 1L) %/% 300L), function(b) {
      vekra:::bootstrap_means_columns(m[, b], v[, b], rep(n, K), B = 2000L, seed = seed + b[1])$p.value
    }))
    c(bootstrap = mean(pb < 0.05), welch = mean(vekra:::welch_columns(m, v, rep(n, K))$p.value < 0.05))
  }
  R <- 3000
  se <- sqrt(0.05 * 0.95 / R)
  small <- size_of(10, 3, seq(1, 4, length.out = 10), R, 2024)
  expect_lt(small[["bootstrap"]], 0.05 + 2 * se)
  expect_gt(small[["bootstrap"]], 0.02)
  expect_gt(small[["welch"]], 0.11)
  large <- size_of(5, 10, c(1, 1.5, 2, 3, 4), R, 2025)
  expect_lt(abs(large[["bootstrap"]] - 0.05), 3.5 * se)
})

test_that("the bootstrap gives the same answer every call and leaves the caller's random numbers as they were", {
  old_kind <- RNGkind()
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) saved <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    if (had) assign(".Random.seed", saved, envir = globalenv())
  })
  m <- matrix(c(0, 0.5, 1.2, 0.1, -0.4, 0.3), 3, 2)
  v <- matrix(c(0.1, 0.3, 0.5, 0.2, 0.2, 0.9), 3, 2)
  n <- c(3, 5, 4)
  first <- vekra:::bootstrap_means_columns(m, v, n, B = 3000L, seed = 8L)

  set.seed(99)
  state <- .Random.seed
  expect_identical(vekra:::bootstrap_means_columns(m, v, n, B = 3000L, seed = 8L), first)
  expect_identical(.Random.seed, state)
  expect_identical(runif(1), {set.seed(99); runif(1)})

  rm(".Random.seed", envir = globalenv())
  expect_identical(vekra:::bootstrap_means_columns(m, v, n, B = 3000L, seed = 8L), first)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))

  # another generator in use: the same draws, and that generator kept
  RNGkind("L'Ecuyer-CMRG", "Box-Muller")
  set.seed(4)
  state <- .Random.seed
  expect_identical(vekra:::bootstrap_means_columns(m, v, n, B = 3000L, seed = 8L), first)
  expect_identical(.Random.seed, state)
  expect_identical(RNGkind()[1:2], c("L'Ecuyer-CMRG", "Box-Muller"))

  # an error on the way still puts the stream back
  expect_error(vekra:::bootstrap_means_columns(m, v, n, B = 3000L, seed = 8L, chunk = "x"))
  expect_identical(.Random.seed, state)

  other <- vekra:::bootstrap_means_columns(m, v, n, B = 3000L, seed = 9L)
  expect_false(identical(other$p.value, first$p.value))
  expect_true(all(abs(other$p.value - first$p.value) < 5 * sqrt(2) * pmax(first$mc_se, 0.005)))
})

test_that("bad input to the column tests is refused naming the function and the argument", {
  m <- matrix(1:6 / 2, 3, 2)
  v <- matrix(1:6 / 10, 3, 2)
  n <- c(3, 4, 5)
  ag <- vekra:::alexander_govern_columns
  pb <- vekra:::bootstrap_means_columns
  cases <- list(
    list(quote(ag(m, v[, 1, drop = FALSE], n)), "alexander_govern_columns\\(\\): 'v' is 3 x 1; a 3 x 2 numeric matrix"),
    list(quote(ag(1:3, v, n)), "alexander_govern_columns\\(\\): 'm' is an integer vector; a K x p numeric matrix"),
    list(quote(ag(m, v, n[1:2])), "'n' has 2 elements; one size per group \\(3\\)"),
    list(quote(ag(m, v, c(3, 1, 5))), "'n' has a group of fewer than two observations"),
    list(quote(ag(m[1, , drop = FALSE], v[1, , drop = FALSE], 3)), "'m' has 1 row; at least two groups"),
    list(quote(pb(m, v, n, B = 0)), "bootstrap_means_columns\\(\\): 'B' is 0; at least one bootstrap draw"),
    list(quote(pb(m, v, n, B = 2.5)), "'B' is 2.5; a whole number"),
    list(quote(pb(m, v, n, seed = 1.5)), "'seed' is 1.5; a whole number within the integer range"),
    list(quote(pb(m, v, n, seed = NA)), "'seed' is NA"),
    list(quote(pb(m, v, n, seed = "a", fn = "anova")), "^anova\\(\\): 'seed' is a")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
