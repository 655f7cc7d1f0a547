# Group sums and means, residuals and fitted values.

# Observations whose magnitudes differ widely, so that a sum taken in another
# order, or with a fused multiply-add, would show in the last bits.
random_case <- function(n, K, seed) {
  set.seed(seed)
  list(
    y = rnorm(n) * 10^sample(-3:3, n, replace = TRUE),
    w = rexp(n) * 10^sample(-2:2, n, replace = TRUE),
    codes = sample.int(K, n, replace = TRUE),
    K = as.integer(K)
  )
}

test_that("group sums, squares and inverse-variance sums take rows in ascending order", {
  d <- random_case(400, 7, 1)
  v <- c(2, 0.5, 3e-3, 0, 7, 1 / -Inf, 1e3)
  q <- ifelse(v == 0, 1, 1 / v)
  expect_bits(call_Call("sumweight", d$w, d$codes, d$K),
              grouped_ordered(function(i) d$w[i], d$codes, d$K))
  expect_bits(call_Call("w2", d$y, d$codes, d$K),
              grouped_ordered(function(i) d$y[i] * d$y[i], d$codes, d$K))
  expect_bits(call_Call("Wymean", d$y, d$codes, d$K, v),
              grouped_ordered(function(i) d$y[i] * q[d$codes[i]], d$codes, d$K))
  # the same sums, to rounding, from base R
  expect_equal(call_Call("sumweight", d$w, d$codes, d$K),
               as.vector(rowsum(d$w, d$codes)), tolerance = 1e-12)
})

test_that("many groups give the same bits as few", {
  d <- random_case(3000, 1500, 2)
  v <- rexp(d$K)
  v[1:3] <- c(0, NaN, Inf)
  expect_bits(call_Call("Wymean", d$y, d$codes, d$K, v),
              grouped_ordered(function(i) d$y[i] * ifelse(v[d$codes[i]] == 0, 1, 1 / v[d$codes[i]]),
                              d$codes, d$K))
})

test_that("worked examples of the group sums and means", {
  expect_bits(call_Call("w2", c(-2, 3), c(1L, 1L), 1L), 13)
  expect_bits(call_Call("sumweight", c(-2, 3), c(1L, 1L), 1L), 1)
  wy <- function(v) call_Call("Wymean", c(2, 6), c(1L, 1L), 1L, v)
  expect_bits(wy(4), 2)
  expect_bits(wy(0), 8)
  expect_bits(wy(neg_zero()), 8)
  expect_bits(wy(NaN), NaN)
  expect_bits(wy(Inf), 0)
  # the supplied size divides, not the number of codes
  out <- call_C("ymean", c(1, 2, 3), 1L, c(1L, 1L, 1L), 3L, 2L, NaN)
  expect_bits(out[[6]], 3)
  # an empty group: 0 / size, NaN for size 0
  out <- call_C("ymean", double(0), 3L, integer(0), 0L, c(2L, 0L, 1L), rep(NaN, 3))
  expect_bits(out[[6]], c(0, NaN, 0))
})

test_that("ymean1 gives the group means and the residuals from them", {
  d <- random_case(300, 5, 3)
  sizes <- tabulate(d$codes, d$K)
  out <- call_C("ymean1", d$y, d$K, d$codes, length(d$y), sizes,
                rep(NaN, d$K), rep(NaN, length(d$y)))
  means <- grouped_ordered(function(i) d$y[i], d$codes, d$K) / sizes
  expect_bits(out[[6]], means)
  expect_bits(out[[7]], d$y - means[d$codes])
  expect_identical(out[[1]], d$y)  # inputs come back unchanged
  expect_identical(out[[3]], d$codes)
  expect_equal(out[[7]], d$y - ave(d$y, d$codes), tolerance = 1e-12)
  expect_bits(call_C("ymean", d$y, d$K, d$codes, length(d$y), sizes, rep(NaN, d$K))[[6]], means)
})

test_that("residuals, fitted values and weighted residuals", {
  d <- random_case(200, 4, 4)
  b <- c(0.25, -3, 1e-4, 12)
  r1 <- call_Call("Yresid", d$y, b, d$codes)
  expect_bits(r1, d$y - b[d$codes])
  expect_bits(call_Call("resid", d$y, d$codes, b), r1)
  expect_bits(call_Call("fittedvalue", d$y, b, d$codes), b[d$codes] + d$y)
  expect_equal(call_Call("fittedvalue", r1, b, d$codes), d$y, tolerance = 1e-14)

  A <- grouped_ordered(function(i) d$y[i] * d$w[i], d$codes, d$K)
  B <- grouped_ordered(function(i) d$w[i], d$codes, d$K)
  s <- sqrt(d$w)
  wr <- call_Call("Wyresid", d$y, d$codes, d$K, d$w)
  expect_bits(wr, s * d$y - (A / B)[d$codes] * s)
  wmean <- as.vector(rowsum(d$w * d$y, d$codes) / rowsum(d$w, d$codes))
  expect_equal(wr, sqrt(d$w) * (d$y - wmean[d$codes]), tolerance = 1e-10)
  # unit weights: the plain residuals from the group means
  expect_equal(call_Call("Wyresid", d$y, d$codes, d$K, rep(1, 200)), d$y - ave(d$y, d$codes),
               tolerance = 1e-12)
})

test_that("weighted residuals of degenerate weights", {
  expect_bits(call_Call("Wyresid", c(1, 3), c(1L, 1L), 1L, c(1, 3)),
              c(-1.5, sqrt(3) * 3 - 2.5 * sqrt(3)))
  # a group whose weights are all zero is NaN; the other group is unaffected
  expect_bits(call_Call("Wyresid", c(1, 2, 4), c(1L, 2L, 1L), 2L, c(0, 1, 0)), c(NaN, 0, NaN))
  # a zero weight in a group of positive weight gives a signed zero
  expect_bits(call_Call("Wyresid", c(-1, 5), c(1L, 1L), 1L, c(0, 2)), c(neg_zero(), 0))
  # a negative weight: its own residual is NaN, the others use it in the mean
  expect_bits(call_Call("Wyresid", c(1, 3), c(1L, 1L), 1L, c(-1, 3)),
              c(NaN, sqrt(3) * 3 - (8 / 2) * sqrt(3)))
})

test_that("empty inputs give empty or zero results", {
  for (name in c("sumweight", "w2")) {
    expect_bits(call_Call(name, double(0), integer(0), 3L), c(0, 0, 0))
    expect_bits(call_Call(name, double(0), integer(0), 0L), double(0))
  }
  expect_bits(call_Call("Wymean", double(0), integer(0), 2L, c(1, 0)), c(0, 0))
  expect_bits(call_Call("Wymean", double(0), integer(0), 0L, double(0)), double(0))
  expect_bits(call_Call("Yresid", double(0), 1, integer(0)), double(0))
  expect_bits(call_Call("resid", double(0), integer(0), 1), double(0))
  expect_bits(call_Call("fittedvalue", double(0), 1, integer(0)), double(0))
  expect_bits(call_Call("Wyresid", double(0), integer(0), 4L, double(0)), double(0))
  out <- call_C("ymean1", double(0), 0L, integer(0), 0L, integer(0), double(0), double(0))
  expect_length(out[[6]], 0)
})

test_that("interleaving groups keeps each group's bits", {
  d <- random_case(100, 3, 5)
  perm <- order(d$codes, seq_along(d$codes))  # sorted by group, stable within
  expect_bits(call_Call("sumweight", d$y[perm], d$codes[perm], 3L),
              call_Call("sumweight", d$y, d$codes, 3L))
})

test_that("invalid codes and arguments are refused with a message", {
  y <- c(1, 2, 3)
  cases <- list(
    list(quote(call_Call("sumweight", y, c(1L, NA, 2L), 2L)), "sumweight: 'codes' has 1 missing values; group codes must be complete"),
    list(quote(call_Call("w2", y, c(1L, 0L, 2L), 2L)), "w2: 'codes'\\[2\\] is 0; group codes must lie in 1..2"),
    list(quote(call_Call("Wymean", y, c(1L, 2L, 3L), 2L, c(1, 1))), "Wymean: 'codes'\\[3\\] is 3"),
    list(quote(call_Call("Wymean", y, c(1L, 2L, 2L), 3L, c(1, 1))), "Wymean: 'variances' has 2 elements; at least 3 are expected \\(one per group\\)"),
    list(quote(call_Call("sumweight", y, c(1L, 2L), 2L)), "sumweight: 'codes' has 2 elements; at least 3 are expected"),
    list(quote(call_Call("sumweight", y, c(1, 2, 2), 2L)), "sumweight: 'codes' is a double vector; an integer vector is expected"),
    list(quote(call_Call("sumweight", 1:3, c(1L, 2L, 2L), 2L)), "sumweight: 'w' is an integer vector; a double vector is expected"),
    list(quote(call_Call("sumweight", y, c(1L, 2L, 2L), integer(0))), "sumweight: 'ngroups' is an integer vector of length 0; an integer scalar is expected"),
    list(quote(call_Call("sumweight", y, c(1L, 2L, 2L), 2)), "sumweight: 'ngroups' is a double vector of length 1; an integer scalar is expected"),
    list(quote(call_Call("w2", y, c(1L, 2L, 2L), -1L)), "w2: 'ngroups' is -1; a count cannot be negative"),
    list(quote(call_Call("w2", y, c(1L, 2L, 2L), NA_integer_)), "w2: 'ngroups' is missing; a count is expected"),
    list(quote(call_Call("Yresid", y, c(5, 6), c(1L, 3L, 1L))), "Yresid: 'codes'\\[2\\] is 3; group codes must lie in 1..2 \\(the length of 'b'\\)"),
    list(quote(call_Call("resid", y, c(1L, 1L), 5)), "resid: 'codes' has 2 elements"),
    list(quote(call_Call("fittedvalue", y, 5, c(1L, 1L, -4L))), "fittedvalue: 'codes'\\[3\\] is -4"),
    list(quote(call_Call("Wyresid", y, c(1L, 1L, 1L), 1L, c(1, 1))), "Wyresid: 'w' has 2 elements; at least 3 are expected"),
    list(quote(call_Call("Wyresid", y, c(1L, 9L, 1L), 1L, c(1, 1, 1))), "Wyresid: 'codes'\\[2\\] is 9"),
    list(quote(call_C("ymean", y, 2L, c(1L, 2L, NA), 3L, c(1L, 1L), double(2))), "ymean: 'codes' has 1 missing values; group codes must be complete"),
    list(quote(call_C("ymean1", y, 2L, c(3L, 2L, 1L), 3L, c(1L, 1L), double(2), double(3))), "ymean1: 'codes'\\[1\\] is 3"),
    list(quote(call_C("ymean", y, -2L, c(1L, 1L, 1L), 3L, 1L, double(1))), "ymean: 'codes'\\[1\\] is 1; group codes must lie in 1..-2")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
