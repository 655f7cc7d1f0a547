# One rule for the groups of every function that takes `g`: a factor with
# unique levels and codes within them, or whole-number codes. What breaks it
# is refused, naming the function, the argument and the first element at
# fault, instead of being merged by one function and kept apart by another.
# Codes that would make more groups than observations are refused before
# anything is allocated.

# Six observations in three groups, through every function that takes `g`.
x6 <- c(1.5, -2, 4, 0.25, 3, 8)
Y6 <- cbind(a = x6, b = rev(x6))
takers <- list(
  group_sums = function(g) group_sums(x6, g),
  group_sumsq = function(g) group_sumsq(x6, g),
  group_means = function(g) group_means(x6, g),
  group_means_residuals = function(g) group_means_residuals(x6, g),
  group_precision_sums = function(g) group_precision_sums(x6, g, c(1, 2, 4)),
  group_residuals = function(g) group_residuals(x6, g, c(1, 2, 3)),
  group_fitted = function(g) group_fitted(x6, g, c(1, 2, 3)),
  weighted_group_residuals = function(g) weighted_group_residuals(x6, g, rep(1, 6)),
  group_effects = function(g) group_effects(x6, g),
  precision_group_effects = function(g) precision_group_effects(x6, g, c(1, 2, 4)),
  block_means = function(g) block_means(Y6, g),
  weighted_block_means = function(g) weighted_block_means(Y6, g, rep(1, 6)),
  block_residuals = function(g) block_residuals(Y6, g, matrix(0, 3, 2)),
  block_effects = function(g) block_effects(Y6, g),
  precision_block_effects = function(g) precision_block_effects(Y6, g, c(1, 2, 4)),
  fit_group_effects = function(g) coef(fit_group_effects(x6, g))
)
# a result without its names and dimnames
bare <- function(x) {
  if (is.list(x)) return(lapply(unname(x), bare))
  names(x) <- NULL
  dimnames(x) <- NULL
  x
}

test_that("malformed groups are refused by every function, naming the first element at fault", {
  repeated <- structure(c(1L, 2L, 3L, 1L, 2L, 3L), levels = c("a", "b", "a"), class = "factor")
  beyond <- structure(c(1L, 2L, 3L, 4L, 1L, 2L), levels = c("a", "b", "c"), class = "factor")
  numeric_levels <- structure(c(1L, 2L, 3L, 1L, 2L, 3L), levels = c(5, 6, 7), class = "factor")
  bad <- list(
    list(g = repeated, says = "'g' has the level \"a\" twice \\(levels 1 and 3\\); a factor with unique levels"),
    list(g = numeric_levels, says = "'g' has levels that are a double vector; a factor's levels are character"),
    list(g = beyond, says = "'g'\\[4\\] (is|has the code) 4"),
    # factor() would merge these two codes by their printed digits
    list(g = c(1, 2, 3, 1, 1 + 1e-15, 2), says = "'g'\\[5\\] is 1.000000000000001; .*whole"),
    list(g = c(1, 2, 3, 1.5, 2, 3), says = "'g'\\[4\\] is 1.5; .*whole"),
    list(g = c(1, 2, 3, 1, 2, 3e9), says = "'g'\\[6\\] is 3e\\+09; .*whole")
  )
  for (fn in names(takers)) {
    for (b in bad) {
      expect_error(takers[[fn]](b$g), paste0("^", fn, "\\(\\): ", b$says),
                   info = sprintf("%s(g = %s)", fn, deparse1(b$g)))
    }
  }
  # the same groups well formed are accepted everywhere, a factor and its
  # codes alike
  good <- factor(c("a", "b", "c", "a", "b", "c"))
  for (fn in names(takers)) {
    expect_identical(bare(takers[[fn]](as.integer(good))), bare(takers[[fn]](good)), info = fn)
  }
})

test_that("levels repeated in a mix of encodings are found too", {
  e_utf8 <- "\u00e9"
  e_latin1 <- iconv(e_utf8, "UTF-8", "latin1")
  g <- structure(c(1L, 2L, 3L), levels = c("z", e_utf8, e_latin1), class = "factor")
  expect_identical(Encoding(levels(g)), c("unknown", "UTF-8", "latin1"))
  expect_error(group_sums(1:3, g), "^group_sums\\(\\): 'g' has the level \"\u00e9\" twice \\(levels 2 and 3\\)")
  expect_error(fit_group_effects(1:6, g[c(1, 1, 2, 2, 3, 3)]), "twice \\(levels 2 and 3\\)")
  # twenty distinct levels, past the fixed buffer, are accepted; a repeat among them is not
  many <- factor(sprintf("level%02d", 1:20))
  expect_identical(group_sums(rep(1, 20), many), setNames(rep(1, 20), levels(many)))
  worse <- structure(1:20, levels = replace(levels(many), 17, "level04"), class = "factor")
  expect_error(group_sums(rep(1, 20), worse), "'g' has the level \"level04\" twice \\(levels 4 and 17\\)")
})

test_that("a largest code beyond the observations is refused before anything is allocated", {
  for (fn in setdiff(names(takers), c("group_precision_sums", "group_residuals", "group_fitted",
                                      "precision_group_effects", "block_residuals",
                                      "precision_block_effects", "fit_group_effects"))) {
    g <- c(1, 2, 3, 1, 2, 1e9)
    mem <- gc(reset = TRUE)
    expect_error(takers[[fn]](g), paste0("^", fn, "\\(\\): 'g'\\[6\\] is 1000000000 with 6 observations; ",
                                         "codes up to the number of observations are expected"),
                 info = fn)
    # no 7.5 GB of per-group sums were asked for on the way (max used, Mb)
    expect_lt(gc()[2L, 6L] - mem[2L, 2L], 100, label = fn)
  }
  expect_error(group_sums(c(1, 2), c(1, 3)), "'g'\\[2\\] is 3 with 2 observations")
  expect_error(block_effects(matrix(1:2), c(1, 1e9)), "'g'\\[2\\] is 1000000000 with 2 observations")
  # a code equal to the number of observations is allowed, and ngroups given
  # explicitly is the user's choice
  expect_identical(group_sums(c(1, 2), c(2, 2)), c(0, 3))
  expect_identical(group_sums(c(1, 2), c(1, 5), ngroups = 6), c(1, 0, 0, 0, 2, 0))
  expect_identical(block_means(cbind(c(1, 2)), c(1L, 4L), ngroups = 4L)$means[, 1], c(1, NaN, NaN, 2))
})
