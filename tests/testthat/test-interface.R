# The exported R functions: same bits as the entry points, factor and
# integer codes, names, and argument errors.

set.seed(7)
n <- 12L
K <- 3L
codes <- c(1L, 2L, 3L, 1L, 2L, 3L, 1L, 2L, 3L, 1L, 2L, 3L)
lev <- c("lo", "mid", "hi")
gf <- factor(lev[codes], levels = lev)
y <- rnorm(n) * 10^sample(-3:3, n, replace = TRUE)
w <- rexp(n)
v <- c(2, 0.5, 1 / -Inf)
sizes <- c(4L, 4L, 0L)
Y <- cbind(a = y, b = rev(y), c = y * 3)
p <- ncol(Y)
X <- cbind(one = 1, x = seq_len(n) / n)
r <- y / 100
P <- matrix(rnorm(2 * 2), 2, 2)
Q <- matrix(rnorm(2 * 2), 2, 2)
P3 <- matrix(rnorm(3 * 2), 3, 2)
Q3 <- matrix(rnorm(2 * 3), 2, 3)
v4 <- c(1, 3, 0.5, 2)

test_that("every function gives the bits of its entry point", {
  cases <- list(
    list(group_means(y, codes, sizes = sizes),
         call_C("ymean", y, K, codes, n, sizes, double(K))[[6]]),
    list(group_means_residuals(y, codes, sizes = sizes)$means,
         call_C("ymean1", y, K, codes, n, sizes, double(K), double(n))[[6]]),
    list(group_means_residuals(y, codes, sizes = sizes)$residuals,
         call_C("ymean1", y, K, codes, n, sizes, double(K), double(n))[[7]]),
    list(group_sums(w, codes), call_Call("sumweight", w, codes, K)),
    list(group_sumsq(y, codes), call_Call("w2", y, codes, K)),
    list(group_precision_sums(y, codes, v), call_Call("Wymean", y, codes, K, v)),
    list(group_residuals(y, codes, v), call_Call("resid", y, codes, v)),
    list(group_fitted(y, codes, v), call_Call("fittedvalue", y, v, codes)),
    list(weighted_group_residuals(y, codes, w), call_Call("Wyresid", y, codes, K, w)),
    list(group_effects(y, codes), call_Call("Anovamean", y, codes, K, 4L)),
    list(precision_group_effects(y, codes, v), call_Call("UAnovamean", y, v, K, codes)),
    list(unname(block_means(Y, codes, sizes = sizes)$means),
         matrix(call_C("bmean", Y, n, p, codes, sizes, K, double(K * p), double(n * p))[[7]], K)),
    list(unname(block_means(Y, codes)$residuals),
         matrix(call_C("bmean", Y, n, p, codes, rep(4L, 3), K, double(K * p), double(n * p))[[8]], n)),
    list(weighted_block_means(Y, codes, w)$weight_sums,
         call_C("Wbmean", Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[[7]]),
    list(unname(weighted_block_means(Y, codes, w)$means),
         matrix(call_C("Wbmean", Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[[8]], K)),
    list(unname(weighted_block_means(Y, codes, w)$residuals),
         matrix(call_C("Wbmean", Y, n, p, codes, w, K, double(K), double(K * p), double(n * p))[[9]], n)),
    list(unname(block_residuals(Y, codes, Y[1:3, ])), call_Call("Bresid", unname(Y), unname(Y[1:3, ]), codes)),
    list(unname(block_effects(Y, codes)$effects),
         matrix(call_C("Anovabmean", Y, n, p, codes, K, 4L, double(K * p), double(n * p))[[7]], K)),
    list(unname(block_effects(Y, codes)$residuals),
         matrix(call_C("Anovabmean", Y, n, p, codes, K, 4L, double(K * p), double(n * p))[[8]], n)),
    list(unname(precision_block_effects(Y, codes, v)),
         matrix(call_C("UAnovabmean", Y, n, p, codes, K, v, double(K * p))[[7]], K)),
    list(huber_weights(y, 0.5, 1.345), call_C("Huber", y, double(n), n, 0.5, 1.345)[[2]]),
    list(huber_weights_standardized(y), call_Call("HuberWeight", y)),
    list(biweight_weights(y, 0.5, 4.685), call_Call("TukeyWeight", y, 0.5, 4.685)),
    list(huber_scale_step(r, 2, 0.01, 1.5), sqrt(call_Call("Huberscale", r, 2L, 0.01, 1.5))),
    list(biweight_scale_step(r, 2, 0.5, 4.685), call_Call("Tukeyscale", r, 2L, 0.5, 4.685)),
    list(robust_objective(y, 2, 1.5, "huber"), call_Call("Robustobj", y, 2, 1.5, 1L)),
    list(robust_objective(y, 2, 1.5, 2), call_Call("Robustobj", y, 2, 1.5, 2L)),
    list(m_variance_factor(y, 1, 2, 1.5, "huber"), call_Call("Robustvar", y, 1L, 1.5, 2, 1L)),
    list(m_variance_factor(y, 1, 2, 4.5, "biweight"), call_Call("Robustvar", y, 1L, 4.5, 2, 2L)),
    list(unname(variance_score(X, w, r)), call_Call("score", X, w, r)),
    list(unname(variance_information(X, w, r)), call_Call("Hessian", X, w, r)),
    list(unname(robust_variance_score(X, w, y, "biweight")), call_Call("scoreR", X, w, y, 2L)),
    list(unname(robust_variance_information(X, w, y, 1)), call_Call("HessianR", X, w, y, 1L)),
    list(effect_variances(P, Q, c(1, 3, 0.5)), call_Call("betavar", P, Q, c(1, 3, 0.5), 3L)),
    list(row_effect_variances(P, Q, c(3, 0)), call_Call("Rbetavar", P, Q, c(3, 0))),
    list(paired_effect_variances(P3, Q3, v4)$variances, call_Call("TSbetavar", P3, Q3, v4, 4L)[[1]]),
    list(paired_effect_variances(P3, Q3, v4)$covariances, call_Call("TSbetavar", P3, Q3, v4, 4L)[[2]])
  )
  for (cs in cases) expect_bits(cs[[1]], cs[[2]])
})

test_that("factor codes, integer codes and whole doubles give the same bits", {
  same <- list(
    function(g) group_means(y, g),
    function(g) group_sums(w, g),
    function(g) group_precision_sums(y, g, v),
    function(g) precision_group_effects(y, g, v),
    function(g) group_effects(y, g),
    function(g) block_effects(Y, g)$effects,
    function(g) weighted_block_means(Y, g, w)$means,
    function(g) group_residuals(y, g, v)
  )
  for (f in same) {
    from_factor <- f(gf)
    expect_bits(unname(f(codes)), unname(from_factor))
    expect_bits(unname(f(as.double(codes))), unname(from_factor))
  }
})

test_that("per-group results carry the levels, blocks keep their dimnames", {
  expect_named(group_means(y, gf), lev)
  expect_named(precision_group_effects(y, gf, v), lev)
  expect_named(block_means(Y, gf)$means[, 1], lev)
  expect_identical(dimnames(block_effects(Y, gf)$effects), list(lev, colnames(Y)))
  expect_identical(dimnames(precision_block_effects(Y, gf, v)), list(lev, colnames(Y)))
  Yn <- Y
  rownames(Yn) <- letters[seq_len(n)]
  expect_identical(dimnames(block_residuals(Yn, gf, Y[1:3, ])), dimnames(Yn))
  expect_identical(dimnames(variance_information(X, w, r)), list(colnames(X), colnames(X)))
  named <- setNames(y, letters[seq_len(n)])
  expect_named(group_residuals(named, gf, v), letters[seq_len(n)])
  expect_named(huber_weights(named, 1, 1.5), letters[seq_len(n)])
  pv <- paired_effect_variances(matrix(0, 3, 0), numeric(0), c(a = 1, b = 2, c = 3, d = 4))
  expect_named(pv$covariances, c("a:c", "b:d"))
  # integer codes give unnamed per-group results
  expect_null(names(group_sums(w, codes)))
})

test_that("results agree with independent references", {
  # hand-worked: balanced effects of 1, 3, 5, 7, 9, 11 in three pairs
  expect_bits(group_effects(c(1, 3, 5, 7, 9, 11), rep(1:3, each = 2)), c(-4, 0, 4))
  # weighted effects of group means, back on the data scale
  m <- c(10, 12, 14); vm <- c(1, 1, 2)
  expect_equal(precision_group_effects(m, 1:3, vm) * vm, m - weighted.mean(m, 1 / vm))
  # group means and residuals against tapply / ave
  expect_equal(unname(group_means(y, gf)), unname(c(tapply(y, gf, mean))))
  expect_equal(group_means_residuals(y, gf)$residuals, y - ave(y, gf))
  # weight-only variances: 1/w - 1/W on the data scale
  wk <- 1 / c(1, 2, 4)
  ev <- effect_variances(matrix(0, 2, 0), numeric(0), 1 / wk)
  expect_equal(ev / wk^2, 1 / wk - 1 / sum(wk))
  # ascending sum against an ordered reference
  expect_bits(group_sums(c(1e16, 1, -1e16), c(1, 1, 1)), ordered_sum(c(1e16, 1, -1e16)))
  # a zero group size and a negative zero variance pass through
  expect_bits(group_means(c(1, 2), c(1, 1), sizes = c(2, 0)), c(1.5, NaN))
  expect_bits(group_precision_sums(c(2, 6), c(1, 1), neg_zero()), 8)
  expect_bits(precision_group_effects(5, 1, 1), neg_zero())
})

test_that("bad arguments are refused before the native call, naming function and argument", {
  cases <- list(
    list(quote(group_means("a", 1)), "group_means\\(\\): 'y' is a character vector; a numeric vector is expected"),
    list(quote(group_means(1:3, c(1, NA, NA))), "group_means\\(\\): 'g' has 2 missing values; group codes must be complete"),
    list(quote(group_sums(c(1, 2), factor(c("a", NA)))), "group_sums\\(\\): 'g' has 1 missing values"),
    list(quote(group_sums(c(1, 2), c(1, 0))), "group_sums\\(\\): 'g'\\[2\\] is 0; group codes must lie in 1..1"),
    list(quote(group_sums(c(1, 2), c(1, 3), ngroups = 2)), "'g'\\[2\\] is 3; group codes must lie in 1..2"),
    list(quote(group_sums(c(1, 2), c(1, 1.5))), "'g'\\[2\\] is 1.5; group codes are whole numbers"),
    # integer codes take a shorter path to the routine: the same messages
    list(quote(group_sums(c(1, 2), c(1L, 0L))), "^group_sums\\(\\): 'g'\\[2\\] is 0; group codes must lie in 1..1$"),
    list(quote(group_sumsq(c(1, 2), c(1L, 3L))), "^group_sumsq\\(\\): 'g'\\[2\\] is 3 with 2 observations"),
    list(quote(group_means(1:3, c(1L, NA, NA))), "^group_means\\(\\): 'g' has 2 missing values; group codes must be complete"),
    list(quote(group_means(c(1, 2), c(2L, -1L))), "^group_means\\(\\): 'g'\\[2\\] is -1"),
    list(quote(group_sumsq(c(1, 2), 1L)), "^group_sumsq\\(\\): 'g' has 1 elements; one group code per observation \\(2\\)"),
    list(quote(group_means(c(1, 2), 1:3)), "^group_means\\(\\): 'g' has 3 elements; one group code per observation \\(2\\)"),
    list(quote(group_sums(c(1, 2), 1)), "'g' has 1 elements; one group code per observation \\(2\\)"),
    list(quote(group_sums(1, "a")), "'g' is a character vector; a factor or integer group codes"),
    list(quote(group_sums(1, factor("a"), ngroups = 2)), "'ngroups' is 2 but 'g' has 1 levels"),
    list(quote(group_sums(1, 1, ngroups = -1)), "group_sums\\(\\): 'ngroups' is -1; a count cannot be negative"),
    list(quote(group_sums(1, 1, ngroups = 1:2)), "'ngroups' is an integer vector of length 2; a single"),
    list(quote(group_sums(1, 1, ngroups = NA)), "'ngroups' is missing"),
    list(quote(group_means(1:2, 1:2, sizes = c(1, -1))), "group_means\\(\\): 'sizes'\\[2\\] is -1; a group size cannot be negative"),
    list(quote(group_means(1:2, factor(1:2), sizes = 1:3)), "group_means\\(\\): 'sizes' has 3 elements; one size per group \\(2\\)"),
    list(quote(group_precision_sums(1:2, 1:2, variances = 1)), "'variances' has 1 elements but 'g' has codes up to 2"),
    list(quote(group_precision_sums(1:2, factor(1:2), variances = 1)), "group_precision_sums\\(\\): 'variances' has 1 elements; 2 are expected"),
    list(quote(weighted_group_residuals(1:2, 1:2, w = 1)), "'w' has 1 elements; 2 are expected \\(one weight per observation\\)"),
    list(quote(group_effects(1:3, c(1, 1, 2))), "group_effects\\(\\): 'per_group' is missing and the groups differ in size"),
    list(quote(group_effects(numeric(0), integer(0))), "group_effects\\(\\): 'ngroups' is 0; at least one group"),
    list(quote(block_means(matrix("a"), 1)), "block_means\\(\\): 'Y' is a character matrix"),
    list(quote(block_residuals(matrix(1, 2, 2), 1:2, matrix(0, 2, 1))), "'values' has 1 columns; one column per column of 'Y' \\(2\\)"),
    list(quote(huber_weights(1, scale = 1:2, k = 1)), "huber_weights\\(\\): 'scale' is an integer vector of length 2; a single number"),
    list(quote(biweight_weights(1, scale = 1, c = "4")), "biweight_weights\\(\\): 'c' is a character vector of length 1"),
    list(quote(huber_scale_step(1:3, p = 1.5, scale = 1, k = 1)), "huber_scale_step\\(\\): 'p' is 1.5; a whole number"),
    list(quote(robust_objective(1, 1, 1, method = "tukey")), "robust_objective\\(\\): 'method' is \"tukey\"; \"huber\" \\(or 1\\) or \"biweight\" \\(or 2\\)"),
    list(quote(m_variance_factor(1:3, 1, 1, 1, method = 3)), "m_variance_factor\\(\\): 'method' is 3"),
    list(quote(robust_variance_score(1, 1, 1, method = c("huber", "biweight"))), "'method' has length 2"),
    list(quote(variance_score(matrix(1, 3, 1), 1:3, 1:2)), "variance_score\\(\\): 'X' has 3 rows; one row per residual \\(2\\)"),
    list(quote(variance_information(matrix(1, 2, 1), 1, 1:2)), "'w' has 1 elements; 2 are expected"),
    list(quote(effect_variances(matrix(0, 3, 0), numeric(0), c(1, 1, 1))), "effect_variances\\(\\): 'P' has 3 rows; at most one per group"),
    list(quote(effect_variances(diag(2), 1:3, c(1, 1, 1))), "'Q' has 3 elements; ncol\\(P\\) x nrow\\(P\\)"),
    list(quote(row_effect_variances(diag(2), diag(2), 1)), "row_effect_variances\\(\\): 'values' has 1 elements; 2 are expected"),
    list(quote(paired_effect_variances(matrix(0, 1, 0), numeric(0), 1)), "paired_effect_variances\\(\\): 'ngroups' is 1; at least two groups"),
    list(quote(paired_effect_variances(matrix(0, 1, 0), numeric(0), c(1, 1, 1, 1))), "'P' has 1 rows; one per group 2..K \\(3\\)")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("the codes are checked in the native pass, in the R function's words", {
  corrupt <- structure(c(1L, 7L, 2L, 2L), levels = c("a", "b"), class = "factor")
  y4 <- c(1, 2, 3, 4)
  Y4 <- cbind(y4, -y4)
  cases <- list(
    list(quote(group_means(y4, corrupt)), "^group_means\\(\\): 'g'\\[2\\] is 7; group codes must lie in 1..2$"),
    list(quote(group_sums(y4, corrupt)), "^group_sums\\(\\): 'g'\\[2\\] is 7; group codes must lie in 1..2$"),
    list(quote(precision_group_effects(y4, corrupt, c(1, 1))), "^precision_group_effects\\(\\): 'g'\\[2\\] is 7"),
    list(quote(block_means(Y4, corrupt)), "^block_means\\(\\): 'g'\\[2\\] is 7; group codes must lie in 1..2$"),
    list(quote(block_effects(Y4, corrupt, per_group = 2)), "^block_effects\\(\\): 'g'\\[2\\] is 7"),
    list(quote(weighted_block_means(Y4, corrupt, rep(1, 4))), "^weighted_block_means\\(\\): 'g'\\[2\\] is 7"),
    list(quote(block_means(matrix(0, 4, 0), c(1L, 0L, 1L, 1L), sizes = 4L)), "^block_means\\(\\): 'g'\\[2\\] is 0; group codes must lie in 1..1$"),
    list(quote(block_effects(matrix(0, 4, 0), c(1L, 2L, 3L, 1L), ngroups = 2, per_group = 2)), "^block_effects\\(\\): 'g'\\[3\\] is 3"),
    list(quote(precision_block_effects(matrix(0, 2, 0), c(1L, 5L), c(1, 1))), "^precision_block_effects\\(\\): 'variances' has 2 elements but 'g' has codes up to 5"),
    list(quote(block_means(Y4, c(2L, 0L, 1L, 3L))), "^block_means\\(\\): 'g'\\[2\\] is 0; group codes must lie in 1..3$"),
    list(quote(group_sumsq(y4, c(2L, 1L, NA, NA))), "^group_sumsq\\(\\): 'g' has 2 missing values; group codes must be complete$"),
    list(quote(block_residuals(Y4, c(1L, 2L, 3L, 1L), matrix(0, 2, 2))), "^block_residuals\\(\\): 'values' has 2 elements but 'g' has codes up to 3"),
    list(quote(group_fitted(y4, c(1L, 2L, 3L, 1L), values = 1:2)), "^group_fitted\\(\\): 'values' has 2 elements but 'g' has codes up to 3"),
    list(quote(block_means(Y4, 1:4, sizes = c(1L, NA, 1L, 1L))), "^block_means\\(\\): 'sizes' has 1 missing values; group sizes must be complete$"),
    list(quote(group_means_residuals(y4, 1:4, sizes = c(1, 1, -2, 1))), "'sizes'\\[3\\] is -2; a group size cannot be negative$"),
    list(quote(block_effects(Y4, c(1L, 1L, 1L, 2L))), "^block_effects\\(\\): 'per_group' is missing and the groups differ in size"),
    list(quote(block_effects(matrix(0, 0, 2), integer(0))), "^block_effects\\(\\): 'ngroups' is 0; at least one group is needed$"),
    list(quote(weighted_group_residuals(y4, c(1L, 2L, -1L, 1L), rep(1, 4))), "^weighted_group_residuals\\(\\): 'g'\\[3\\] is -1; group codes must lie in 1..2$"),
    # a largest code beyond the observations is refused before the cells
    # are counted; given as ngroups, the cells are what is refused
    list(quote(block_means(matrix(0, 1, 3e4), 80000L)), "^block_means\\(\\): 'g'\\[1\\] is 80000 with 1 observation;"),
    list(quote(weighted_block_means(matrix(0, 1, 3e4), 80000L, 1)), "^weighted_block_means\\(\\): 'g'\\[1\\] is 80000 with 1 observation;"),
    list(quote(block_means(matrix(0, 1, 3e4), 1L, ngroups = 80000L)), "'Y' has 30000 columns and there are 80000 groups"),
    list(quote(weighted_block_means(matrix(0, 1, 3e4), 1L, 1, ngroups = 80000L)), "^weighted_block_means\\(\\): 'Y' has 30000 columns and there are 80000 groups")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("the number of groups from the largest code, sizes counted in the same pass", {
  g <- c(4L, 1L, 4L, 2L, 4L, 1L)
  yy <- y[1:6]
  expect_bits(group_sums(yy, g), call_Call("sumweight", yy, g, 4L))
  expect_bits(group_means(yy, g), call_C("ymean", yy, 4L, g, 6L, tabulate(g, 4L), double(4))[[6]])
  expect_bits(group_effects(yy[-(5:6)], c(2L, 1L, 1L, 2L)),
              call_Call("Anovamean", yy[-(5:6)], c(2L, 1L, 1L, 2L), 2L, 2L))
  bm <- block_means(Y[1:6, ], g)
  expect_bits(unname(bm$means), matrix(call_C("bmean", Y[1:6, ], 6L, p, g, tabulate(g, 4L), 4L,
                                              double(4 * p), double(6 * p))[[7]], 4))
  only <- block_means(Y[1:6, ], g, residuals = FALSE)
  expect_named(only, "means")
  expect_bits(only$means, bm$means)
  expect_bits(group_sums(numeric(0), integer(0)), numeric(0))
})

test_that("degenerate numbers are passed through, not refused", {
  expect_bits(weighted_group_residuals(c(1, 2), c(1, 1), c(0, 0)), c(NaN, NaN))
  expect_bits(huber_weights(c(NaN, 1), 1, 1), c(1, 1))
  expect_bits(m_variance_factor(c(100, -200), 1, 1, 1), NaN)  # every residual outside
  expect_bits(group_sums(numeric(0), integer(0), ngroups = 2), c(0, 0))
  expect_bits(group_sums(numeric(0), integer(0)), numeric(0))
  expect_bits(effect_variances(matrix(0, 1, 0), numeric(0), c(0, 0)), c(NaN, NaN))
})

# With a factor (or integer codes) and the defaults, the wrappers hand the
# groups to the routine, which checks and names them as grouping() and the
# R checks do; `ngroups` given sends the same call through the R checks.
test_that("a factor with the defaults gives the values, names and errors of the full checks", {
  outcome <- function(expr) tryCatch(expr, error = conditionMessage)
  n_big <- 5000L   # beyond 4096, where the full checks pass a factor itself
  g_big <- rep_len(1:3, n_big)
  groups <- list(
    factor = gf, ordered = factor(lev[codes], levels = lev, ordered = TRUE),
    unused = factor(lev[codes], levels = c(lev, "none")),
    named_levels = structure(codes, levels = c(a = "x", b = "y", c = "z"), class = "factor"),
    other_class = structure(codes, levels = lev, class = c("grp", "factor")),
    codes = codes, named_codes = structure(codes, names = letters[1:12]),
    repeated = structure(codes, levels = c("a", "a", "b"), class = "factor"),
    levels_int = structure(codes, levels = 1:3, class = "factor"),
    no_levels = structure(codes, class = "factor"),
    past_levels = structure(replace(codes, 5L, 4L), levels = lev, class = "factor"),
    missing = replace(gf, 2L, NA), short = gf[-1L], long = c(codes, 1L),
    not_factor = structure(codes, class = "grp"), empty = factor(character(0), levels = "a"))
  ny <- c(y[1:6], a = 1, b = 2, y[9:12])
  calls <- list(
    sums = function(g, ...) group_sums(ny, g, ...),
    sumsq = function(g, ...) group_sumsq(y, g, ...),
    means = function(g, ...) group_means(y, g, ...),
    means_residuals = function(g, ...) group_means_residuals(ny, g, ...),
    effects = function(g, ...) group_effects(y, g, ...),
    precision = function(g, ...) precision_group_effects(y, g, v, ...),
    precision_short = function(g, ...) precision_group_effects(y, g, v[1:2], ...),
    precision_none = function(g, ...) precision_group_effects(y, g, numeric(0), ...),
    block = function(g, ...) block_means(Y, g, ...),
    block_named = function(g, ...) block_means(structure(Y, dimnames = list(rows = letters[1:12], cols = c("a", "b", "c"))), g, ...),
    block_vector = function(g, ...) block_means(ny, g, ...),
    block_no_residuals = function(g, ...) block_means(Y, g, residuals = FALSE, ...),
    block_bad_flag = function(g, ...) block_means(Y, g, residuals = NA, ...),
    block_flag_object = function(g, ...) block_means(Y, g, residuals = structure(1, class = "flag"), ...),
    block_array = function(g, ...) block_means(array(y, c(12, 1, 1)), g, ...))
  for (gn in names(groups)) for (cn in names(calls)) {
    g <- groups[[gn]]
    fast <- outcome(calls[[cn]](g))
    # integer codes through the checks of double codes, a factor (or another
    # class) through those of `ngroups`
    full <- if (!is.object(g)) outcome(calls[[cn]](as.double(g)))
            else if (gn == "empty") outcome(calls[[cn]](integer(0), ngroups = 1L))
            else outcome(calls[[cn]](g, ngroups = length(attr(g, "levels")) + (gn == "not_factor") * 3L))
    expect_identical(fast, full, label = paste(cn, "with", gn))
  }
  big <- factor(c("u", "v", "w")[g_big])
  yb <- rnorm(n_big)
  expect_identical(group_means(yb, big), group_means(yb, big, ngroups = 3))
  expect_identical(block_means(cbind(yb, -yb), big), block_means(cbind(yb, -yb), big, ngroups = 3))
  expect_identical(outcome(group_sums(yb, big[-1])), outcome(group_sums(yb, big[-1], ngroups = 3)))
})

# block_means() reads its thread count in the routine: for a block below the
# column split (2^19 elements) one thread without asking R, unless the
# option is to be refused; at and above it, R's count.
test_that("block_means() refuses a broken thread option at every size and splits large blocks", {
  old <- getOption("vekra.threads")
  withr::defer(options(vekra.threads = old))
  set.seed(3)
  for (n in c(2^18 - 1, 2^18)) {
    Yb <- matrix(rnorm(2 * n), n, 2)
    gb <- factor(sample(c("a", "b", "c"), n, TRUE))
    options(vekra.threads = 1L)
    one <- block_means(Yb, gb)
    options(vekra.threads = 2L)
    expect_identical(block_means(Yb, gb), one, label = paste("2 threads,", n, "rows"))
    options(vekra.threads = 0.5)
    expect_error(block_means(Yb, gb), "option 'vekra.threads' is 0.5", fixed = TRUE)
    expect_error(block_means(Yb, gb, residuals = "no"), "^block_means\\(\\): 'residuals' is a character vector")
  }
})
