# Inputs that used to give plausible-looking numbers or R's internal errors:
# lying dim attributes, classed doubles, counts and constants that make no
# sense, and messages that must name the argument at fault.

# A matrix whose dim claims more elements than it holds, as unserialize()
# and readRDS() return it from a damaged or crafted file.
lying_matrix <- function(nrow, ncol) {
  text <- rawToChar(serialize(matrix(1, 1, 1), NULL, ascii = TRUE))
  unserialize(charToRaw(sub("\n2\n1\n1\n", sprintf("\n2\n%d\n%d\n", nrow, ncol), text, fixed = TRUE)))
}

test_that("a dim larger than the data is refused by every function that reads a matrix", {
  x <- lying_matrix(100000L, 100L)
  expect_identical(dim(x), c(100000L, 100L))
  expect_identical(length(x), 1L)
  claim <- "'(Y|X|P)' claims 100000 x 100 elements but holds 1"
  cases <- list(
    quote(block_means(x, 1L)), quote(block_residuals(x, 1L, matrix(0, 1, 100))),
    quote(block_effects(x, 1L)), quote(weighted_block_means(x, 1L, 1)),
    quote(precision_block_effects(x, 1L, 1)), quote(variance_score(x, 1, 1)),
    quote(variance_information(x, 1, 1)), quote(robust_variance_information(x, 1, 1)),
    quote(effect_variances(x, numeric(0), 1)), quote(row_effect_variances(x, numeric(0), 1)),
    quote(paired_effect_variances(x, numeric(0), c(1, 1)))
  )
  for (cs in cases) expect_error(eval(cs), claim, info = deparse(cs))
  expect_error(block_means(array(1, c(2, 2, 2)), 1:2), "'Y' has 3 dimensions; a matrix is expected")
})

test_that("classed doubles are refused, naming their class", {
  int64 <- structure(c(4.9e-324, 9.9e-324), class = "integer64")
  day <- as.Date("2026-01-01") + 0:3
  cases <- list(
    list(quote(group_sums(int64, c(1, 1))), "group_sums\\(\\): 'x' is an object of class 'integer64'"),
    list(quote(huber_weights(int64, 1, 1.5)), "huber_weights\\(\\): 'r' is an object of class 'integer64'"),
    list(quote(group_means(day, c(1, 1, 2, 2))), "group_means\\(\\): 'y' is an object of class 'Date'"),
    list(quote(fit_group_effects(as.difftime(1:4, units = "mins"), c(1, 1, 2, 2))), "'y' is an object of class 'difftime'"),
    list(quote(group_sums(1:2, structure(c(1, 2), class = "integer64"))), "'g' is an object of class 'integer64'"),
    list(quote(huber_weights(1:3, day[1], 1.5)), "'scale' is an object of class 'Date'")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("counts and constants that make no sense are refused", {
  r <- c(-2, -0.5, 0.1, 1, 3)
  cases <- list(
    list(quote(huber_scale_step(r, p = 5, scale = 1, k = 1.5)), "'p' is 5 with 5 residuals"),
    list(quote(huber_scale_step(r, p = 6, scale = 1, k = 1.5)), "'p' is 6 with 5 residuals"),
    list(quote(biweight_scale_step(r, p = 5, scale = 1, c = 1.5)), "'p' is 5 with 5 residuals"),
    list(quote(m_variance_factor(r, p = 6, scale = 1, c = 1.5)), "'p' is 6 with 5 residuals"),
    list(quote(group_effects(1:4, c(1, 1, 2, 2), per_group = 0)), "'per_group' is 0; at least one observation"),
    list(quote(block_effects(matrix(1:4), c(1, 1, 2, 2), per_group = 0)), "'per_group' is 0"),
    list(quote(huber_weights(r, NaN, 1.5)), "'scale' is NaN; a positive finite number"),
    list(quote(huber_weights(r, 1, NaN)), "'k' is NaN"),
    list(quote(huber_weights(r, -1, 1.5)), "'scale' is -1"),
    list(quote(huber_weights(r, 1, -1.5)), "'k' is -1.5"),
    list(quote(biweight_weights(r, Inf, 4)), "'scale' is Inf"),
    list(quote(huber_scale_step(r, 1, scale = -1, k = 1.5)), "'scale' is -1"),
    list(quote(huber_scale_step(r, 1, scale = 1, k = -1.5)), "'k' is -1.5"),
    list(quote(robust_objective(r, 0, 1.5)), "'scale' is 0"),
    list(quote(m_variance_factor(r, 1, 1, 0)), "'c' is 0"),
    list(quote(paired_effect_variances(matrix(0, 4, 0), numeric(0), rep(1, 5))), "'ngroups' is 5; an even number of groups")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("errors name the argument at fault instead of R's internal messages", {
  cases <- list(
    list(quote(group_sums(1:2, c(1, 1e10))), "group_sums\\(\\): 'g'\\[2\\] is 1e\\+10; group codes are whole numbers"),
    list(quote(group_sums(1:2, c(1, -Inf))), "'g'\\[2\\] is -Inf"),
    list(quote(group_means(1:3, 1:3, sizes = 1:2)), "group_means\\(\\): 'sizes' has 2 elements but 'g' has codes up to 3"),
    list(quote(group_precision_sums(1:3, 1:3, NULL)), "group_precision_sums\\(\\): 'variances' is NULL"),
    list(quote(precision_group_effects(c(1, 2, 3), 1:3, c(1, 1))), "'variances' has 2 elements but 'g' has codes up to 3"),
    list(quote(group_residuals(1:3, 1:3, values = 1:2)), "'values' has 2 elements but 'g' has codes up to 3"),
    list(quote(block_means(matrix(0, 1, 3e4), 1L, ngroups = 1e5)), "'Y' has 30000 columns and there are 100000 groups")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("every routine that reads a matrix refuses a dim that lies and arrays of three dimensions", {
  x <- lying_matrix(100000L, 100L)
  cube <- array(1, c(2L, 2L, 2L))
  who <- c("reliability", "g")
  B <- matrix(0, 1, 100)
  # routine, arguments with the matrix marked "M", the argument's name
  cases <- list(
    list("Bresid", list("M", B, 1L), "Y"), list("Bresid", list(matrix(0, 1, 1), "M", 1L), "B"),
    list("score", list("M", 1, 1), "X"), list("Hessian", list("M", 1, 1), "X"),
    list("scoreR", list("M", 1, 1, 1L), "X"), list("HessianR", list("M", 1, 1, 2L), "X"),
    list("betavar", list("M", numeric(0), c(1, 1), 2L), "P"),
    list("Rbetavar", list("M", numeric(0), 1), "P"),
    list("TSbetavar", list("M", numeric(0), c(1, 1), 2L), "P"),
    list("bmean_call", list("M", 1L, NULL, NULL, TRUE, who, 1L), "Y"),
    list("Wbmean_call", list("M", 1L, NULL, 1, who, 1L), "Y"),
    list("Bresid_call", list("M", B, 1L, who, 1L), "Y"),
    list("Bresid_call", list(matrix(0, 1, 1), "M", 1L, who, 1L), "values"),
    list("Anovabmean_call", list("M", 1L, NULL, NULL, who, 1L), "Y"),
    list("UAnovabmean_call", list("M", 1L, 1L, 1, who, 1L), "Y"),
    list("block_rss_call", list("M", 1L, B, who, 1L), "Y"),
    list("block_rss_call", list(matrix(0, 1, 1), 1L, "M", who, 1L), "means"),
    list("bmean_rows_call", list("M", 1L, NULL, NULL, who, 1L), "Y"),
    list("block_rss_rows_call", list("M", 1L, B, who, 1L), "Y"),
    list("precision_effects_of_means_call", list("M", matrix(1, 1, 1), 1L), "M"),
    list("precision_effects_of_means_call", list(matrix(1, 1, 1), "M", 1L), "V")
  )
  for (cs in cases) {
    prefix <- if (grepl("_call$", cs[[1]]) && cs[[1]] != "precision_effects_of_means_call") {
      "reliability\\(\\)"
    } else cs[[1]]
    with_matrix <- function(m) lapply(cs[[2]], function(a) if (identical(a, "M")) m else a)
    expect_error(do.call(call_Call, c(cs[[1]], with_matrix(x))),
                 sprintf("^%s: '%s' claims 100000 x 100 elements but holds 1; a matrix whose dim matches its data",
                         prefix, cs[[3]]), info = cs[[1]])
    expect_error(do.call(call_Call, c(cs[[1]], with_matrix(cube))),
                 sprintf("^%s: '%s' has 3 dimensions; a matrix is expected", prefix, cs[[3]]),
                 info = cs[[1]])
  }
})
