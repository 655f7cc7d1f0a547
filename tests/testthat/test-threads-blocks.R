# The block functions and the many-response fit give the same bits at every
# number of threads: each column (or feature) is computed by one thread with
# its own accumulators. The sizes cross the switches of the column split (one
# thread below 2^19 elements, one per 2^18 above, at most one per column) and
# reach 15 threads; vekra_threads() is restored after each test.

counts <- c(1L, 2L, 3L, 7L, 15L)

# Every function of the block family on one data set.
block_results <- function(d) {
  list(
    means = block_means(d$Y, d$g),
    means_only = block_means(d$Y, d$g, residuals = FALSE),
    weighted = weighted_block_means(d$Y, d$g, d$w),
    residuals = block_residuals(d$Y, d$g, d$values),
    effects = block_effects(d$Y, d$g, per_group = 7L),
    precision = precision_block_effects(d$Y, d$g, d$v)
  )
}

block_data <- function(n, K, p) {
  list(Y = matrix(rnorm(n * p) * 10^sample(-3:3, n * p, TRUE), n, p),
       g = sample.int(K, n, TRUE), w = rexp(n), v = rexp(K),
       values = matrix(rnorm(K * p), K, p))
}

expect_same_bits <- function(a, b, label) {
  if (is.list(a)) {
    expect_identical(names(a), names(b), label = label)
    for (nm in names(a)) expect_same_bits(a[[nm]], b[[nm]], paste(label, nm))
  } else if (is.double(a)) {
    expect_bits(a, b, label = label)
  } else {
    expect_identical(a, b, label = label)
  }
}

test_that("block functions: the same bits at 1, 2, 3, 7 and 15 threads", {
  set.seed(91)
  sizes <- list(c(n = 40, K = 3, p = 5),          # one thread
                c(n = 4096, K = 9, p = 129),     # 528384 elements: at most two
                c(n = 40000, K = 1000, p = 100)) # four million: up to 15
  for (sz in sizes) {
    d <- block_data(sz[["n"]], sz[["K"]], sz[["p"]])
    one <- with_threads(1L, block_results(d))
    for (t in counts[-1]) {
      expect_same_bits(with_threads(t, block_results(d)), one,
                       sprintf("n = %d, p = %d, %d threads:", sz[["n"]], sz[["p"]], t))
    }
  }
})

test_that("many-response fits: the same bits at 1, 2, 3, 7 and 15 threads, features in rows or columns", {
  set.seed(92)
  g <- factor(rep(1:4, each = 50))
  expr <- matrix(rnorm(20000 * 200), 20000, 200)  # 4 million elements: up to 15 threads
  fields <- c("effects", "se", "df", "means", "sigma2", "var_means", "grand_mean", "F", "p.value")
  one <- with_threads(1L, fit_group_effects(expr, g, features = "rows"))[fields]
  cols <- with_threads(1L, fit_group_effects(t(expr[1:3000, ]), g))[fields]
  for (t in counts[-1]) {
    expect_same_bits(with_threads(t, fit_group_effects(expr, g, features = "rows"))[fields], one,
                     sprintf("rows, %d threads:", t))
    expect_same_bits(with_threads(t, fit_group_effects(t(expr[1:3000, ]), g))[fields], cols,
                     sprintf("columns, %d threads:", t))
  }
})
