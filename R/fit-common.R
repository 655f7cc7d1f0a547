# Shared pieces of the iterative fits: argument checks for the iteration
# controls and the warning given when an iteration stops unconverged.

#' @importFrom stats mad median printCoefmat pnorm
NULL

check_control <- function(tol, maxit, fn) {
  tol <- as_real_scalar(tol, fn, "tol")
  if (!is.finite(tol) || tol <= 0) {
    stop_arg(fn, "tol", sprintf("is %s", format(tol)), "a positive tolerance is expected")
  }
  maxit <- as_count(maxit, fn, "maxit")
  if (maxit < 1L) stop_arg(fn, "maxit", "is 0", "at least one iteration is needed")
  list(tol = tol, maxit = maxit)
}

positive_scalar <- function(x, fn, arg) {
  x <- as_real_scalar(x, fn, arg)
  if (!is.finite(x) || x <= 0) {
    stop_arg(fn, arg, sprintf("is %s", format(x)), "a positive finite number is expected")
  }
  x
}

warn_unconverged <- function(fn, maxit, change, where = "") {
  last <- if (is.na(change)) "" else sprintf(" (last change %.3g)", change)
  warning(sprintf("%s(): no convergence%s in %d iterations%s", fn, where, maxit, last),
          call. = FALSE)
}

format_tuning <- function(tuning) {
  paste(sprintf("%s = %s", names(tuning), format(tuning, digits = 7)), collapse = ", ")
}

print_convergence <- function(x) {
  cat(sprintf("%s after %d iteration%s\n",
              if (x$converged) "Converged" else "NOT converged",
              x$iterations, if (x$iterations == 1L) "" else "s"))
}
