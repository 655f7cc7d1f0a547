# Shared fixtures: bit-level comparison of doubles and calls into the library.

# The value of expr with vekra_threads(n) in force.
with_threads <- function(n, expr) {
  old <- vekra_threads(n)
  on.exit(vekra_threads(old))
  expr
}

# Negative zero made at run time (a literal -0 can be folded to +0).
neg_zero <- function() 1 / -Inf

# The bytes of the doubles, eight per element, so that +0 and -0 (and the
# last bit) differ.
double_bits <- function(x) writeBin(as.double(x), raw())

# Bit-for-bit equality of two double vectors (dimensions included); every
# NaN matches every NaN, since R's NA is one NaN among many. 'label' names
# the value in a failure message in place of the expression.
expect_bits <- function(actual, expected, label = NULL) {
  lab <- if (is.null(label)) paste(deparse(substitute(actual)), collapse = " ") else label
  a <- actual
  expect_identical(typeof(a), "double")
  expect_identical(dim(a), dim(expected))
  expect_identical(length(a), length(expected))
  # fast path: identical() with num.eq = FALSE compares numbers bit for bit
  # (and NA with NA, NaN with NaN), which implies the comparison below
  same <- identical(as.vector(a), as.vector(expected), num.eq = FALSE)
  if (!same) {
    nan_a <- is.nan(a) | is.na(a)
    nan_e <- is.nan(expected) | is.na(expected)
    same <- identical(nan_a, nan_e) &&
      identical(double_bits(a[!nan_a]), double_bits(expected[!nan_e]))
  }
  if (!same) {
    shown <- function(v) paste(sprintf("%a", v), collapse = " ")
    fail(sprintf("%s differs in its bits:\n  actual:   %s\n  expected: %s",
                 lab, shown(a), shown(expected)))
  } else {
    succeed()
  }
  invisible(a)
}

# An ascending sum from +0.0 with one rounding per addition.
ordered_sum <- function(x) Reduce(`+`, x, 0)

# .C and .Call by name, NA/NaN/Inf allowed through.
call_C <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "vekra")
call_Call <- function(name, ...) .Call(name, ..., PACKAGE = "vekra")

# Runs R code in a child process with this session's library paths and
# returns everything it printed, stderr included ("stack imbalance" warnings
# of .Call are printed there, not raised).
child_output <- function(code) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(vekra))", code), script)
  out <- suppressWarnings(system2(
    rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))
  ))
  paste(out, collapse = "\n")
}
