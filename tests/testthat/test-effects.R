# Sum-to-zero group effects and the column blocks.

set.seed(11)
K <- 5L
m <- 8L
codes <- sample(rep(1:K, m))
Y <- matrix(rnorm(K * m * 3) * 10^sample(-3:3, K * m * 3, TRUE), ncol = 3)
v <- c(0.5, 2, 1e-3, 4, 30)

test_that("effects follow the stated order and sum to zero", {
  y <- Y[, 1]
  eff <- call_Call("Anovamean", y, codes, K, m)
  expect_bits(eff, ref_balanced(y, codes, K, m))
  expect_bits(eff[1], -ordered_sum(eff[-1]))
  weff <- call_Call("UAnovamean", y, v, K, codes)
  expect_bits(weff, ref_weighted(y, v, K, codes))
  expect_bits(weff[1], -ordered_sum(weff[-1]))
})

test_that("balanced effects agree with aov's effects", {
  y <- Y[, 2]
  g <- factor(codes)
  tab <- model.tables(aov(y ~ g), "effects")$tables$g
  expect_equal(call_Call("Anovamean", y, codes, K, m), as.vector(tab), tolerance = 1e-10)
})

test_that("weighted effects: weighted group sums less the weight share of the total", {
  y <- Y[, 3]
  w <- 1 / v
  R <- as.vector(rowsum(w[codes] * y, codes))
  expected <- R - w * sum(w[codes] * y) / sum(w)
  expected[1] <- -sum(expected[-1])
  expect_equal(call_Call("UAnovamean", y, v, K, codes), expected, tolerance = 1e-10)
})

test_that("degenerate effects: one group, no rows, unbalanced data, zero variances", {
  z <- neg_zero()
  expect_bits(call_Call("Anovamean", c(4, 5), c(1L, 1L), 1L, 2L), z)
  expect_bits(call_Call("UAnovamean", c(4, 5), 2, 1L, c(1L, 1L)), z)
  expect_bits(call_Call("Anovamean", double(0), integer(0), 3L, 2L), c(z, 0, 0))
  # unbalanced: sums still divided by m and the total by K m
  expect_bits(call_Call("Anovamean", c(1, 2, 3, 10), c(1L, 1L, 1L, 2L), 2L, 2L),
              c(-(10 / 2 - 16 / 4), 10 / 2 - 16 / 4))
  # a zero-variance group adds nothing and loses no share
  expect_bits(call_Call("UAnovamean", c(1, 2, 3), c(1, 0, 1), 3L, c(1L, 2L, 3L)),
              c(-(0 + (3 - 4 / 2)), 0, 3 - 4 / 2))
  # all variances zero: no division, every effect zero
  expect_bits(call_Call("UAnovamean", c(1, 2), c(0, z), 2L, c(1L, 2L)), c(z, 0))
  # the zero weight still multiplies a non-finite observation
  expect_bits(call_Call("UAnovamean", c(Inf, 2), c(0, 1), 2L, c(1L, 2L)), c(NaN, NaN))
  # m = 0 divides by zero
  expect_bits(call_Call("Anovamean", c(1, 2), c(1L, 2L), 2L, 0L), c(NaN, NaN))
})

test_that("one-column blocks give the single-vector bits", {
  y <- Y[, 1]
  n <- length(y)
  sizes <- tabulate(codes, K)
  b <- call_C("bmean", y, n, 1L, codes, sizes, K, rep(NaN, K), rep(NaN, n))
  v1 <- call_C("ymean1", y, K, codes, n, sizes, rep(NaN, K), rep(NaN, n))
  expect_bits(b[[7]], v1[[6]])
  expect_bits(b[[8]], v1[[7]])
  br <- call_Call("Bresid", matrix(y), matrix(b[[7]]), codes)
  expect_bits(br, matrix(call_Call("Yresid", y, b[[7]], codes)))
})

test_that("block effects equal the single-vector effects column by column", {
  n <- nrow(Y)
  p <- ncol(Y)
  a <- call_C("Anovabmean", Y, n, p, codes, K, m, rep(NaN, K * p), rep(NaN, n * p))
  u <- call_C("UAnovabmean", Y, n, p, codes, K, v, rep(NaN, K * p))
  for (j in seq_len(p)) {
    cells <- (j - 1) * K + 1:K
    expect_bits(a[[7]][cells], call_Call("Anovamean", Y[, j], codes, K, m))
    expect_bits(u[[7]][cells], call_Call("UAnovamean", Y[, j], v, K, codes))
    # residuals subtract the group's effect alone
    expect_bits(a[[8]][(j - 1) * n + 1:n], Y[, j] - a[[7]][cells][codes])
  }
  expect_identical(a[[1]], Y)  # the input comes back unchanged
})

test_that("block means and weighted block means", {
  n <- nrow(Y)
  p <- ncol(Y)
  sizes <- tabulate(codes, K)
  sizes[2] <- sizes[2] + 1L  # supplied sizes divide, whatever the codes say
  b <- call_C("bmean", Y, n, p, codes, sizes, K, rep(NaN, K * p), rep(NaN, n * p))
  sums <- rowsum(Y, codes)
  expect_equal(matrix(b[[7]], K), unname(sums / sizes), tolerance = 1e-12)
  expect_bits(b[[8]], as.vector(Y - matrix(b[[7]], K)[codes, ]))

  w <- rexp(n)
  wb <- call_C("Wbmean", Y, n, p, codes, w, K, rep(NaN, K), rep(NaN, K * p), rep(NaN, n * p))
  wsum <- numeric(K)
  for (i in 1:n) wsum[codes[i]] <- wsum[codes[i]] + w[i]
  expect_bits(wb[[7]], wsum)
  means <- matrix(0, K, p)
  for (j in 1:p) for (i in 1:n) means[codes[i], j] <- w[i] * Y[i, j] + means[codes[i], j]
  means <- means / wsum
  expect_bits(wb[[8]], as.vector(means))
  expect_bits(wb[[9]], as.vector((Y - means[codes, ]) * sqrt(w)))
  expect_equal(matrix(wb[[8]], K), unname(rowsum(w * Y, codes) / as.vector(rowsum(w, codes))),
               tolerance = 1e-10)
})

test_that("degenerate blocks", {
  z <- neg_zero()
  # a group of size 0 without rows is NaN in every column
  b <- call_C("bmean", c(1, 2, 3, 4), 2L, 2L, c(1L, 1L), c(2L, 0L), 2L, rep(0, 4), rep(0, 4))
  expect_bits(b[[7]], c(1.5, NaN, 3.5, NaN))
  # weights: p = 0 still sums the weights; all-zero weights give NaN; a zero
  # weight in a group of positive weight gives signed zeros
  wb <- call_C("Wbmean", double(0), 3L, 0L, c(1L, 2L, 2L), c(1, 0, 0), 2L, c(NaN, NaN), double(0), double(0))
  expect_bits(wb[[7]], c(1, 0))
  wb <- call_C("Wbmean", c(-1, 5, 7), 3L, 1L, c(1L, 1L, 2L), c(0, 2, 0), 2L, rep(NaN, 2), rep(NaN, 2), rep(NaN, 3))
  expect_bits(wb[[8]], c(5, NaN))
  expect_bits(wb[[9]], c(z, 0, NaN))
  # Bresid: empty shapes, and a group matrix with more rows than codes use
  expect_identical(dim(call_Call("Bresid", matrix(0, 0, 3), matrix(0, 2, 3), integer(0))), c(0L, 3L))
  expect_identical(dim(call_Call("Bresid", matrix(0, 4, 0), matrix(0, 2, 0), rep(1L, 4))), c(4L, 0L))
  B <- matrix(c(1, 2, 99, 10, 20, 99), 3)
  expect_bits(call_Call("Bresid", matrix(c(5, 6, 7, 8), 2), B, c(2L, 1L)),
              matrix(c(5 - 2, 6 - 1, 7 - 20, 8 - 10), 2))
  # block effects with one group and with no rows
  a <- call_C("Anovabmean", c(1, 2, 3, 4), 2L, 2L, c(1L, 1L), 1L, 2L, rep(NaN, 2), rep(NaN, 4))
  expect_bits(a[[7]], c(z, z))
  expect_bits(a[[8]], c(1, 2, 3, 4))
  a <- call_C("Anovabmean", double(0), 0L, 2L, integer(0), 2L, 3L, rep(NaN, 4), double(0))
  expect_bits(a[[7]], c(z, 0, z, 0))
  u <- call_C("UAnovabmean", c(1, 2), 2L, 1L, c(1L, 2L), 2L, c(1, 0), rep(NaN, 2))
  expect_bits(u[[7]], c(z, 0))
  # p = 0 writes nothing
  expect_bits(call_C("UAnovabmean", double(0), 2L, 0L, c(1L, 1L), 1L, 1, c(NaN))[[7]], NaN)
})

test_that("invalid effect and block arguments are refused with a message", {
  cases <- list(
    list(quote(call_Call("Anovamean", c(1, 2), c(1L, 3L), 2L, 1L)), "Anovamean: 'codes'\\[2\\] is 3"),
    list(quote(call_Call("Anovamean", c(1, 2), c(1L, 1L), 0L, 1L)), "Anovamean: 'ngroups' is 0; at least one group is needed"),
    list(quote(call_Call("Anovamean", c(1, 2), c(1L, 1L), 2L, .Machine$integer.max)), "Anovamean: 'per_group' times ngroups is 4294967294; the number of observations must fit in an integer"),
    list(quote(call_Call("Anovamean", c(1, 2), c(1L, 1L), 2L, integer(0))), "Anovamean: 'per_group' is an integer vector of length 0; an integer scalar is expected"),
    list(quote(call_Call("UAnovamean", c(1, 2), 1, 2L, c(1L, 2L))), "UAnovamean: 'variances' has 1 elements; at least 2 are expected \\(one per group\\)"),
    list(quote(call_Call("UAnovamean", c(1, 2), c(1, 1), 2L, c(1L, NA))), "UAnovamean: 'codes' has 1 missing values; group codes must be complete"),
    list(quote(call_Call("Bresid", matrix(1, 2, 2), matrix(1, 2, 1), c(1L, 1L))), "Bresid: 'B' has 1 columns; at least one column per column of 'Y' \\(2\\) is expected"),
    list(quote(call_Call("Bresid", matrix(1, 2, 1), matrix(1, 2, 1), c(1L, 3L))), "Bresid: 'codes'\\[2\\] is 3; group codes must lie in 1..2 \\(the rows of 'B'\\)"),
    list(quote(call_Call("Bresid", matrix(1L, 2, 1), matrix(1, 2, 1), c(1L, 1L))), "Bresid: 'Y' is an integer matrix; a double matrix is expected"),
    list(quote(call_C("bmean", c(1, 2), 2L, 1L, c(1L, 0L), 1L, 1L, double(1), double(2))), "bmean: 'codes'\\[2\\] is 0"),
    list(quote(call_C("Wbmean", c(1, 2), 2L, 1L, c(1L, 4L), c(1, 1), 1L, double(1), double(1), double(2))), "Wbmean: 'codes'\\[2\\] is 4"),
    list(quote(call_C("Anovabmean", c(1, 2), 2L, 1L, c(1L, 1L), 0L, 1L, double(1), double(2))), "Anovabmean: 'ngroups' is 0; at least one group is needed"),
    list(quote(call_C("Anovabmean", c(1, 2), 2L, 1L, c(1L, NA), 2L, 1L, double(2), double(2))), "Anovabmean: 'codes' has 1 missing values; group codes must be complete"),
    list(quote(call_C("UAnovabmean", c(1, 2), 2L, 1L, c(1L, 1L), 0L, 1, double(1))), "UAnovabmean: 'ngroups' is 0; at least one group is needed"),
    list(quote(call_C("UAnovabmean", c(1, 2), 2L, 1L, c(1L, 2L), 1L, 1, double(1))), "UAnovabmean: 'codes'\\[2\\] is 2")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
