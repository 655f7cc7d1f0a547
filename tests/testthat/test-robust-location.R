# Robust location of one sample (Huber's proposal 2, the biweight MM-estimate)
# and the converged scales beneath them, checked against MASS, robustbase and
# solutions of the estimating equations written here from their definitions.


# --- Test-side definitions ---------------------------------------------------
psi_hub <- function(x, k) pmin(pmax(x, -k), k)
rho_bw <- function(u) ifelse(abs(u) <= 1, 3 * u^2 - 3 * u^4 + u^6, 1)
beta_hub <- function(k) {
  integrate(function(z) psi_hub(z, k)^2 * dnorm(z), -Inf, Inf, rel.tol = 1e-13)$value
}
beta_bw <- function(c) {
  2 * (integrate(function(z) rho_bw(z / c) * dnorm(z), 0, c, rel.tol = 1e-13)$value +
         pnorm(c, lower.tail = FALSE))
}
# Relative residuals of the two scale equations at s.
eq_hub <- function(r, p, s, k, b = beta_hub(k)) sum(psi_hub(r / s, k)^2) / ((length(r) - p) * b) - 1
eq_bw <- function(r, p, s, c, b = beta_bw(c)) sum(rho_bw(r / (c * s))) / ((length(r) - p) * b) - 1
# The root of a scale equation by bisection-type search on a wide bracket,
# computed on residuals divided by `unit` and multiplied back.
root_scale <- function(eq, r, unit = 1) {
  rs <- r / unit
  hi <- 10 * max(abs(rs[is.finite(rs)]))
  uniroot(function(s) eq(rs, s), c(1e-8 * hi, hi), tol = 1e-15 * hi)$root * unit
}

# --- Converged scales: the equation holds where the fit says it converged ----

test_that("fit_biweight_scale() and fit_huber_scale() solve their equations at the returned scale", {
  set.seed(31)
  cc <- 1.547645
  k <- 1.5
  # Nearly equal residuals inside the cut-off: there the closed form of a
  # biweight step is exact only to about 1e-6.
  near_equal <- c(rep(0, 10), -3.48703571610872, 1.71954485206845, 0.147119637831631,
                  -1.999910148327, -0.93147772546382, -2.37591394955728, 1.1794146047485,
                  1.16116356869159, 1.03784465506197, 0.147286541759968, -1.45699478041282)
  cases <- list(
    list(r = c(rep(0, 12), 1:28 / 5), start = 0.5, unit = 1),     # many zeros, a solution
    list(r = near_equal, start = 3.602105, unit = 1),
    list(r = c(rnorm(30), 40, -55), start = 1e-6, unit = 1),      # steps that find no solution
    list(r = c(rnorm(30), 40, -55), start = 1e6, unit = 1),
    list(r = c(1e308, -1e308, 5e307, 1), start = NULL, unit = 1e307),
    list(r = rnorm(25) * 1e-300, start = NULL, unit = 1e-300),
    list(r = c(Inf, -Inf, rnorm(18)), start = NULL, unit = 1)
  )
  for (cs in cases) {
    bw <- fit_biweight_scale(cs$r, c = cc, start = cs$start)
    expect_true(bw$converged)
    expect_lt(abs(eq_bw(cs$r / cs$unit, 0, bw$scale / cs$unit, cc)), 1e-9)
    ref <- root_scale(function(r, s) eq_bw(r, 0, s, cc), cs$r, cs$unit)
    expect_lt(abs(bw$scale / ref - 1), 1e-9)
    hu <- fit_huber_scale(cs$r, k = k, start = cs$start, maxit = 2000L)
    expect_true(hu$converged)
    expect_lt(abs(eq_hub(cs$r / cs$unit, 0, hu$scale / cs$unit, k)), 1e-9)
    ref <- root_scale(function(r, s) eq_hub(r, 0, s, k), cs$r, cs$unit)
    expect_lt(abs(hu$scale / ref - 1), 1e-9)
  }
})

test_that("a scale fit that reports convergence has solved its equation (random residuals, zeros, starts)", {
  set.seed(32)
  cc <- 1.547645
  b <- beta_bw(cc)
  bh <- beta_hub(1.5)
  for (i in 1:150) {
    n <- sample(4:30, 1)
    zeros <- sample(0:(n %/% 2), 1)
    r <- c(rep(0, zeros), rexp(n - zeros) * sample(c(-1, 1), n - zeros, TRUE))
    start <- exp(runif(1, -6, 3))
    p <- sample(0:1, 1)
    bw <- fit_biweight_scale(r, c = cc, p = p, start = start)
    hu <- suppressWarnings(fit_huber_scale(r, p = p, start = start))
    expect_true(bw$converged)
    expect_lt(abs(eq_bw(r, p, bw$scale, cc, b)), 1e-9)
    if (hu$converged) expect_lt(abs(eq_hub(r, p, hu$scale, 1.5, bh)), 1e-9)
  }
})

test_that("a scale equation without a positive solution is an error that says why", {
  cases <- list(
    # 30 zeros of 40: the left side never exceeds 10 against 40 * 0.5
    list(quote(fit_biweight_scale(c(rep(0, 30), 1:10 / 5), start = 0.5)),
         "fit_biweight_scale\\(\\): 'r' has 30 zeros among 40 residuals; .*more than 20 are nonzero"),
    list(quote(fit_huber_scale(c(rep(0, 30), 1:5), start = 1)),
         "fit_huber_scale\\(\\): 'r' has 30 zeros among 35 residuals; .*more than 12.11 are nonzero"),
    list(quote(fit_biweight_scale(c(Inf, Inf, -Inf, 1, 2))),
         "fit_biweight_scale\\(\\): 'r' has 3 infinite residuals among 5; .*fewer than 2.5"),
    list(quote(fit_huber_scale(c(Inf, Inf, -Inf, Inf, 2), p = 1L)),
         "fit_huber_scale\\(\\): 'r' has 4 infinite residuals among 5; .*fewer than 1.384")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})

# --- Huber's proposal-2 location ------------------------------------------------

# MASS::hubers runs at most 30 steps of an iteration that contracts slowly
# when an observation lies near the cut-off; this is its code with the cap
# lifted, to give its fixed point to the precision asked.
hubers_uncapped <- function() {
  f <- MASS::hubers
  body(f) <- parse(text = sub("1:30", "1:1000000", paste(deparse(body(MASS::hubers)), collapse = "\n"),
                              fixed = TRUE))[[1]]
  f
}
# The proposal-2 equations at (mu, s): mean psi and the relative scale residual.
huber_eqs <- function(y, mu, s, k) {
  x <- psi_hub((y - mu) / s, k)
  c(sum(x) / length(y), sum(x^2) / ((length(y) - 1) * beta_hub(k)) - 1)
}

test_that("huber_location() is the fixed point of MASS::hubers, in a few iterations", {
  skip_if_not_installed("MASS")
  hubers <- hubers_uncapped()
  set.seed(41)
  cases <- list(
    list(y = rnorm(5), k = 1.5),
    # the iteration of hubers needs over 200 steps here (one point near the cut-off)
    list(y = c(0.608408330906237, -0.454738084337411, 0.728766289309695, 0.539880014838697,
               0.925007744486747), k = 1.5),
    list(y = c(rnorm(16), 9, -12, 14, 30), k = 1.5),
    list(y = rt(12, df = 2), k = 1.345),
    list(y = c(rnorm(30, 5, 3), 60), k = 2),
    list(y = c(-1.2, 0.4), k = 1.5),
    list(y = c(rnorm(9), 1e6), k = 0.8)
  )
  for (cs in cases) {
    fit <- huber_location(cs$y, cs$k)
    ref <- hubers(cs$y, cs$k, tol = 1e-14)
    expect_true(fit$converged)
    expect_identical(fit$status, "ok")
    expect_lte(fit$iterations, 6L)
    expect_lt(abs(fit$location - ref$mu), 1e-10 * ref$s)
    expect_lt(abs(fit$scale / ref$s - 1), 1e-10)
    expect_lt(max(abs(huber_eqs(cs$y, fit$location, fit$scale, cs$k))), 1e-12)
    expect_equal(fit$residuals, cs$y - fit$location, tolerance = 1e-14)
  }
})

test_that("the variance of a Huber location is s^2 kappa / n with the corrected factor", {
  set.seed(42)
  k <- 1.5
  for (y in list(rnorm(7), c(rnorm(15), 8, -9, 11))) {
    fit <- huber_location(y, k)
    n <- length(y)
    x <- (y - fit$location) / fit$scale
    inside <- abs(x) <= k
    p_in <- mean(inside)
    # Huber (1981, 7.6): kappa = K^2 [sum psi^2 / (n - 1)] / mean(psi')^2,
    # K = 1 + (1 / n) var(psi') / mean(psi')^2, psi' the indicator of inside.
    K <- 1 + (p_in * (1 - p_in) / n) / p_in^2
    kappa <- K^2 * (sum(psi_hub(x, k)^2) / (n - 1)) / p_in^2
    expect_equal(fit$variance, fit$scale^2 * kappa / n, tolerance = 1e-12)
  }
})

test_that("huber_location() keeps precision at a large offset and at extreme magnitudes", {
  skip_if_not_installed("MASS")
  hubers <- hubers_uncapped()
  set.seed(43)
  base <- c(rnorm(11), 7, -5)
  cases <- list(list(shift = 1e8, times = 1e-3), list(shift = 0, times = 1e300),
                list(shift = 0, times = 1e-300))
  for (cs in cases) {
    y <- cs$shift + base * cs$times
    fit <- huber_location(y)
    expect_true(fit$converged)
    # y - shift is exact (the values lie within a factor 2 of the shift) and
    # y / times costs one rounding: the reference sees the same data.
    ref <- hubers((y - cs$shift) / cs$times, 1.5, tol = 1e-14)
    # The location is as close as a double at the offset can be; the residuals
    # (taken about the median) carry no rounding of the offset.
    ulp <- 2^-52 * cs$shift / cs$times
    expect_lt(abs((fit$location - cs$shift) / cs$times - ref$mu), 1e-10 * ref$s + ulp)
    expect_lt(max(abs(fit$residuals / cs$times - ((y - cs$shift) / cs$times - ref$mu))), 1e-10 * ref$s)
    expect_lt(abs(fit$scale / cs$times / ref$s - 1), 1e-10)
  }
})

test_that("huber_location() reports samples it cannot fit by a status, and never NaN as converged", {
  skip_if_not_installed("MASS")
  hubers <- hubers_uncapped()
  cases <- list(
    list(y = 3, status = "fewer than 2 observations", location = 3),
    list(y = numeric(0), status = "fewer than 2 observations", location = NA_real_),
    list(y = c(1, NA, 2), status = "not finite", location = NA_real_),
    list(y = c(1, Inf, 2, 3), status = "not finite", location = NA_real_),
    list(y = c(2, 2, 2, 5, -1), status = "median absolute deviation 0", location = 2),
    # a third of the values tied at the median: with k = 0.5 the estimate has s = 0
    list(y = c(0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4), k = 0.5, status = "no solution with a positive scale",
         location = 2)
  )
  for (cs in cases) {
    k <- if (is.null(cs$k)) 1.5 else cs$k
    fit <- huber_location(cs$y, k)
    expect_identical(fit$status, cs$status)
    expect_false(fit$converged)
    expect_identical(fit$location, cs$location)
    expect_true(is.na(fit$variance))
  }
  # the iteration of MASS::hubers goes to scale 0 on the last sample
  y <- cases[[6]]$y
  expect_lt(hubers(y, 0.5, tol = 1e-14)$s, 1e-8)
  expect_identical(huber_location(y, 0.5)$scale, 0)
})

test_that("converged from huber_location() means both equations hold", {
  set.seed(44)
  bh <- c(`1` = beta_hub(1), `1.5` = beta_hub(1.5), `3` = beta_hub(3))
  for (i in 1:100) {
    n <- sample(2:25, 1)
    k <- sample(c(1, 1.5, 3), 1)
    y <- switch(i %% 3 + 1, rnorm(n), rcauchy(n), round(rnorm(n), 1))
    fit <- huber_location(y, k, maxit = sample(c(1L, 2L, 3L, 50L), 1))   # 2, 3: a fallback step
    if (fit$converged) {
      x <- psi_hub((y - fit$location) / fit$scale, k)
      expect_lt(abs(sum(x)) / n, 1e-10)
      expect_lt(abs(sum(x^2) / ((n - 1) * bh[[as.character(k)]]) - 1), 1e-9)
    } else {
      expect_true(fit$status %in% c("not converged", "median absolute deviation 0",
                                    "no solution with a positive scale"))
    }
  }
  # one step from the median and mad does not solve a contaminated sample
  y <- c(rnorm(16), 9, -12, 14, 30)
  fit <- huber_location(y, maxit = 1L)
  expect_false(fit$converged)
  expect_identical(fit$status, "not converged")
  expect_gt(max(abs(huber_eqs(y, fit$location, fit$scale, 1.5))), 1e-10)
})

# --- Biweight MM-location --------------------------------------------------------

psi_bw <- function(x, c) ifelse(abs(x) < c, x * (1 - (x / c)^2)^2, 0)
# lmrob's own iterations run to convergence. At its default tolerances lmrob
# stops refining the S-estimate with a scale that is off its own equation by
# up to about 1e-3 (relative) on small samples, which moves the MM-location
# and standard error by as much.
lmrob_tight <- function(y) {
  ctl <- robustbase::lmrob.control(refine.tol = 1e-13, rel.tol = 1e-13, scale.tol = 1e-14,
                                   k.max = 5000, max.it = 5000, maxit.scale = 5000)
  suppressWarnings(robustbase::lmrob(y ~ 1, control = ctl))
}

test_that("mm_location() is lmrob(y ~ 1): location, S-location, S-scale and standard error", {
  skip_if_not_installed("robustbase")
  set.seed(51)
  outliers <- function(y, m) {
    j <- sample(length(y), m)
    y[j] <- y[j] + sample(c(-1, 1), m, TRUE) * runif(m, 10, 40)
    y
  }
  cases <- list(rnorm(5, 10, 2), outliers(rnorm(8, 10, 2), 1), rnorm(12), outliers(rnorm(20, -3), 4),
                rt(35, df = 3), outliers(rnorm(50, 100, 5), 10), c(1, 2, 2, 2, 3, 4))
  for (y in cases) {
    fit <- mm_location(y)
    ref <- lmrob_tight(y)
    expect_true(fit$converged)
    expect_identical(fit$status, "ok")
    expect_lt(abs(fit$location - coef(ref)[[1]]), 1e-7 * fit$scale)
    expect_lt(abs(fit$s_location - ref$init.S$coefficients[[1]]), 1e-7 * fit$scale)
    expect_lt(abs(fit$scale / ref$scale - 1), 1e-7)
    expect_lt(abs(fit$se / sqrt(vcov(ref)[1, 1]) - 1), 1e-7)
    expect_equal(fit$residuals, y - fit$location, tolerance = 1e-12)
    default <- suppressWarnings(robustbase::lmrob(y ~ 1))
    expect_lt(abs(fit$location - coef(default)[[1]]), 5e-3 * fit$scale)
    expect_lt(abs(fit$se / sqrt(vcov(default)[1, 1]) - 1), 1e-2)
  }
})

test_that("the S-estimate of mm_location() is the deepest minimum of the M-scale", {
  set.seed(52)
  cc <- 1.54764
  # two clusters: s(mu) has a local minimum at each, the deeper at the larger
  a <- rnorm(12, 0, 1)
  b <- rnorm(9, 7, 1)
  y <- c(a, b)
  n <- length(y)
  s_of <- function(mu) {
    uniroot(function(s) sum(rho_bw((y - mu) / (cc * s))) - (n - 1) / 2, c(1e-3, 1e3), tol = 1e-14)$root
  }
  deep <- optimize(s_of, range(a), tol = 1e-12)
  shallow <- optimize(s_of, range(b), tol = 1e-12)
  expect_gt(shallow$objective, deep$objective)
  expect_gt(shallow$minimum, max(a))
  # and no lower point anywhere on a fine grid
  expect_gte(min(vapply(seq(min(y), max(y), length.out = 500), s_of, 0)), deep$objective)
  fit <- mm_location(y)
  expect_lt(abs(fit$scale / deep$objective - 1), 1e-9)
  expect_lt(abs(fit$s_location - deep$minimum), 1e-5 * fit$scale)
})

test_that("mm_location() reports samples it cannot fit by a status", {
  cases <- list(
    list(y = 3, status = "fewer than 2 observations", location = 3),
    list(y = c(1, NA, 2), status = "not finite", location = NA_real_),
    list(y = c(-Inf, 1, 2, 3), status = "not finite", location = NA_real_),
    # 3 of 5 equal: the M-scale of y - 4 vanishes (2 nonzero against (n - 1) / 2)
    list(y = c(4, 4, 4, 3, 5), status = "S-scale 0", location = 4),
    list(y = c(2, 7, 7, 7, 7, 7, 9, 1), status = "S-scale 0", location = 7),
    list(y = rep(1.5, 4), status = "S-scale 0", location = 1.5)
  )
  for (cs in cases) {
    fit <- mm_location(cs$y)
    expect_identical(fit$status, cs$status)
    expect_false(fit$converged)
    expect_identical(fit$location, cs$location)
    expect_true(is.na(fit$se))
  }
})

test_that("converged from mm_location() means the M-equation and the S-scale equation hold", {
  set.seed(53)
  for (i in 1:40) {
    n <- sample(4:30, 1)
    y <- switch(i %% 3 + 1, rnorm(n), rcauchy(n), c(rnorm(n - 2), 50, -80)[seq_len(n)])
    fit <- mm_location(y, maxit = sample(c(1L, 50L), 1))
    if (fit$converged) {
      expect_lt(abs(sum(psi_bw((y - fit$location) / fit$scale, 4.685061))) / n, 1e-10)
      expect_lt(abs(eq_bw(y - fit$s_location, 1, fit$scale, 1.54764, b = 0.5)), 1e-10)
    } else {
      expect_identical(fit$status, "not converged")
    }
  }
  fit <- mm_location(c(rnorm(16), 9, -12, 14, 30), maxit = 1L)
  expect_false(fit$converged)
  expect_identical(fit$status, "not converged")
})

# --- Many cells at once ----------------------------------------------------------

# robust_locations() fits every group of every column together. A cell's
# numbers must be those of the cell fitted alone: the column in a one-column
# call, and the one-sample estimator on the cell's data, bit for bit, whatever
# path the cell took (a classification moved towards the location, fallback
# steps, an exact fit, a failure status). The designs: groups of unequal
# sizes, columns with outliers, ties, a large offset and extreme magnitudes,
# and a group of more than 100 distinct values (the biweight's sampled starts).
robust_locations <- vekra:::robust_locations
robust_fields <- c("location", "scale", "var_location")

robust_cases <- function() {
  set.seed(71)
  codes <- rep(1:4, times = c(3, 8, 14, 25))
  N <- length(codes)
  heavy <- function() rnorm(N) + ifelse(runif(N) < 0.15, sample(c(-1, 1), N, TRUE) * runif(N, 5, 30), 0)
  Y <- cbind(
    rnorm(N),
    heavy(),
    heavy() * 1e-3 + 1e8,                            # large offset
    heavy() * 1e300,                                 # near overflow
    heavy() * 1e-300,                                # near underflow
    c(rnorm(3), rnorm(4), 8, 9, 10, 11, rnorm(14), rnorm(25)),   # clipped run: moved inside
    round(heavy(), 1),                               # ties
    # mad 0 in groups 1 and 2; 2 of 3 and 6 of 8 equal: biweight exact fits
    c(5, 5, 6, 2, 2, 2, 2, 2, 2, 7, -1, rnorm(14), rnorm(25)),
    # 9 of group 4's 25 tied at its median: with k = 0.5 the scale vanishes
    c(1, 2, 3, 0, 1, 1, 1, 2, 2, 2, 3, rnorm(14), -3:-1, 0, 0, 1, 1, 1, rep(2, 9), 3, 3, 3, 4:8),
    c(4, 4, 4, heavy()[-(1:3)])                      # group 1 constant
  )
  big <- c(rep(1L, 130), rep(2L, 12))
  Yb <- cbind(c(round(rnorm(130), 2), rnorm(12)), c(rt(130, 2), rnorm(12)))
  list(list(Y = Y, codes = codes, K = 4L), list(Y = Yb, codes = big, K = 2L))
}

one_sample <- function(method, y, k, ctl) {
  if (method == "huber") {
    f <- huber_location(y, k, ctl$tol, ctl$maxit)
    list(f$location, f$scale, f$variance, f$iterations, f$converged, f$status)
  } else {
    f <- mm_location(y, tol = ctl$tol, maxit = ctl$maxit)
    list(f$location, f$scale, f$se^2, f$iterations, f$converged, f$status)
  }
}

test_that("every cell of robust_locations() is the cell fitted alone, bit for bit", {
  settings <- list(list(method = "huber", k = 1.5, maxit = 200L),
                   list(method = "huber", k = 0.5, maxit = 200L),
                   list(method = "huber", k = 1.2, maxit = 2L),    # the second step a fallback step
                   list(method = "biweight", maxit = 200L),
                   list(method = "biweight", maxit = 1L))          # one S round, one M step
  for (d in robust_cases()) for (st in settings) {
    ctl <- list(tol = 1e-10, maxit = st$maxit)
    many <- robust_locations(d$Y, d$codes, d$K, st$method, st$k, ctl)
    for (j in seq_len(ncol(d$Y))) {
      lab <- sprintf("%s, k = %s, maxit = %d, column %d", st$method, format(st$k), st$maxit, j)
      column <- function(f, i) unname(lapply(f[c(robust_fields, "iterations", "converged", "status")], function(x) x[, i]))
      alone <- robust_locations(d$Y[, j, drop = FALSE], d$codes, d$K, st$method, st$k, ctl)
      cells <- lapply(seq_len(d$K), function(e) one_sample(st$method, d$Y[d$codes == e, j], st$k, ctl))
      cells <- lapply(1:6, function(i) unlist(lapply(cells, `[[`, i)))
      ours <- column(many, j)
      for (other in list(column(alone, 1L), cells)) {
        expect_bits(unlist(ours[1:3]), unlist(other[1:3]), label = lab)
        expect_identical(ours[4:6], other[4:6], label = lab)
      }
    }
  }
})

test_that("the blocks of columns and of biweight starts leave every cell's bits as they are", {
  d <- robust_cases()[[1]]
  ctl <- list(tol = 1e-10, maxit = 200L)
  for (method in c("huber", "biweight")) {
    whole <- robust_locations(d$Y, d$codes, d$K, method, 1.5, ctl)
    expect_identical(robust_locations(d$Y[, 10:1], d$codes, d$K, method, 1.5, ctl, block = 120),
                     lapply(whole, function(x) x[, 10:1]))
  }
  cells <- vekra:::matrix_cells(d$Y, d$codes, d$K)
  by_chunk <- lapply(c(2^6, 2^10, 2^20), function(ch) vekra:::mm_cells(cells$x, cells$cell, cells$ncell, ctl, chunk = ch))
  expect_identical(by_chunk[[1]], by_chunk[[2]])
  expect_identical(by_chunk[[1]], by_chunk[[3]])
})

test_that("the Huber cells are MASS::hubers, and the degenerate ones carry their status", {
  skip_if_not_installed("MASS")
  hubers <- hubers_uncapped()
  for (d in robust_cases()) for (k in c(1.5, 0.5)) {
    fit <- robust_locations(d$Y, d$codes, d$K, "huber", k, list(tol = 1e-10, maxit = 200L))
    if (d$K == 4L) {
      expect_identical(fit$status[1:2, 8], rep("median absolute deviation 0", 2))
      expect_identical(fit$status[1, 10], "median absolute deviation 0")
      expect_identical(fit$status[4, 9], if (k == 0.5) "no solution with a positive scale" else "ok")
    }
    ok <- which(fit$status == "ok", arr.ind = TRUE)
    expect_true(all(fit$converged[ok]))
    expect_gte(nrow(ok), if (d$K == 4L) 30 else 4)
    for (i in seq_len(nrow(ok))) {
      e <- ok[i, 1]
      j <- ok[i, 2]
      y <- d$Y[d$codes == e, j]
      unit <- 2^round(log2(max(abs(y - median(y)))))  # hubers on data of moderate size
      ref <- hubers((y - median(y)) / unit, k, tol = 1e-14)
      expect_lt(abs((fit$location[e, j] - median(y)) / unit - ref$mu), 1e-10 * ref$s + 2^-52 * abs(median(y)) / unit)
      expect_lt(abs(fit$scale[e, j] / unit / ref$s - 1), 1e-10)
    }
  }
})

test_that("the biweight cells are lmrob(y ~ 1), and the exact fits carry their status", {
  skip_if_not_installed("robustbase")
  for (d in robust_cases()) {
    fit <- robust_locations(d$Y, d$codes, d$K, "biweight", NA, list(tol = 1e-10, maxit = 200L))
    if (d$K == 4L) {
      expect_identical(fit$status[1:2, 8], rep("S-scale 0", 2))
      expect_identical(fit$location[1:2, 8], c(5, 2))
      expect_identical(fit$status[1, 10], "S-scale 0")
      expect_identical(fit$location[1, 10], 4)
    }
    ok <- which(fit$status == "ok", arr.ind = TRUE)
    expect_true(all(fit$converged[ok]))
    ok <- ok[d$K == 2L | ok[, 1] > 1, , drop = FALSE]     # lmrob wants more than 3 observations
    expect_gte(nrow(ok), if (d$K == 4L) 25 else 4)
    for (i in seq_len(nrow(ok))) {
      e <- ok[i, 1]
      j <- ok[i, 2]
      y <- d$Y[d$codes == e, j]
      unit <- 2^round(log2(max(abs(y - median(y)))))  # lmrob on data of moderate size
      ref <- lmrob_tight((y - median(y)) / unit)
      expect_lt(abs((fit$location[e, j] - median(y)) / unit - coef(ref)[[1]]),
                1e-7 * ref$scale + 2^-52 * abs(median(y)) / unit)
      expect_lt(abs(fit$scale[e, j] / unit / ref$scale - 1), 1e-7)
      # (the variance of a location near 1e300 overflows, near 1e-300 underflows)
      if (!j %in% 4:5) expect_lt(abs(sqrt(fit$var_location[e, j]) / unit / sqrt(vcov(ref)[1, 1]) - 1), 1e-7)
    }
  }
})
