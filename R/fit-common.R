# Shared pieces of the iterative fits: the warning given when an iteration
# stops unconverged and the printing of convergence.

#' @importFrom stats mad median printCoefmat pnorm
NULL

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
