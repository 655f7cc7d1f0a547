# The native upper tail of the F distribution that Welch's tests take on
# threads, against pf() and, in the far tail where pf() itself is off,
# against a numerical integral of the beta density.

f_tail <- function(f, df1, df2) vekra:::f_upper_tail(f, df1, df2)

test_that("the F tail is pf()'s to 5e-13 relative over a table of degrees of freedom and tails", {
  df1 <- c(0.3, 1, 2, 3, 4, 5, 9, 19.9, 20, 20.1, 50, 99, 400, 1999)
  df2 <- c(0.2, 1, 2.5, 5, 8, 19.9, 20, 20.1, 56.3, 200, 1000, 1999.5)
  q <- c(1 - 1e-12, 0.9, 0.5, 0.1, 1e-3, 1e-8, 1e-30, 1e-100, 1e-200)
  grid <- expand.grid(df1 = df1, df2 = df2, q = q)
  grid <- grid[grid$df1 + grid$df2 <= 2000, ]
  f <- suppressWarnings(qf(grid$q, grid$df1, grid$df2, lower.tail = FALSE))
  set.seed(3)
  f <- c(f, f * exp(stats::rnorm(length(f), sd = 0.3)))
  d1 <- rep(grid$df1, 2)
  d2 <- rep(grid$df2, 2)
  keep <- is.finite(f) & f > 0
  ref <- pf(f[keep], d1[keep], d2[keep], lower.tail = FALSE)
  ours <- f_tail(f[keep], d1[keep], d2[keep])
  use <- ref > 1e-200
  expect_gt(sum(use), 2000)
  expect_lt(max(abs(ours[use] / ref[use] - 1)), 5e-13)
})

test_that("in the far tail the F tail is the integral of the beta density, where pf() is not", {
  # P(F > f) = P(B < x), B ~ Beta(df2 / 2, df1 / 2), x = df2 / (df2 + df1 f)
  integral <- function(f, df1, df2) {
    x <- df2 / (df2 + df1 * f)
    ld <- function(t) dbeta(t, df2 / 2, df1 / 2, log = TRUE)
    exp(ld(x)) * integrate(function(t) exp(ld(t) - ld(x)), 0, x, rel.tol = 1e-13)$value
  }
  cases <- rbind(c(64.89369, 1107.6741, 48.62125), c(41.93342, 851.6483, 96.50881),
                 c(3, 40, 200), c(50, 500, 3))
  for (i in seq_len(nrow(cases))) {
    a <- cases[i, ]
    expect_lt(abs(f_tail(a[3], a[1], a[2]) / integral(a[3], a[1], a[2]) - 1), 1e-12)
  }
  # pf() is 17 % off in the first case
  expect_gt(abs(pf(cases[1, 3], cases[1, 1], cases[1, 2], lower.tail = FALSE) /
                  integral(cases[1, 3], cases[1, 1], cases[1, 2]) - 1), 0.1)
})

test_that("the F tail's ends, and what it leaves to pf(), are pf()'s bits", {
  expect_bits(f_tail(c(0, -1, Inf, NaN, NA), 3, 20), c(1, 1, 0, NaN, NA))
  # degrees of freedom that add up to more than 2000, infinite or not
  # positive: pf() itself
  f <- c(1.5, 0.9, 2, 1.2, 1, 1)
  d1 <- c(3, 1000, 1e6, 3, 3, -1)
  d2 <- c(1997.5, 1000.5, 20, Inf, NaN, 5)
  expect_bits(suppressWarnings(f_tail(f, d1, d2)), suppressWarnings(pf(f, d1, d2, lower.tail = FALSE)))
  # a sum of exactly 2000 is the kernel's, and still pf()'s to 5e-13
  expect_lt(abs(f_tail(1.1, 3, 1997) / pf(1.1, 3, 1997, lower.tail = FALSE) - 1), 5e-13)
})

test_that("the F tail gives the same bits at every thread count, on both sides of its thread splits", {
  set.seed(4)
  for (n in c(255L, 256L, 513L, 2L^15 + 1L)) {
    f <- stats::rf(n, 3, 12)
    d2 <- stats::runif(n, 2, 60)
    one <- with_threads(1L, f_tail(f, 3, d2))
    for (t in c(2L, 3L, 8L)) expect_bits(with_threads(t, f_tail(f, 3, d2)), one)
  }
})
