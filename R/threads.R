# The number of threads of the routines that split independent work.

#' Threads used by vekra
#'
#' The R interface's native routines split independent work over threads:
#' the columns of a block, the cells of an information matrix, the elements
#' of an element-wise pass, the features of a many-response fit. Every
#' accumulator still takes its terms in the same order, so the results are
#' the same bits at every thread count. Small inputs stay on one thread,
#' where threads would cost more than they save. The thirty routines of the
#' native library itself always run on the calling thread.
#'
#' The default is the number of cores R may use: `parallel::detectCores()`,
#' no more than OpenMP offers the process (the CPUs it may run on, or
#' `OMP_NUM_THREADS`), at most 16, no more than `OMP_THREAD_LIMIT` when that
#' is set and 2 when `_R_CHECK_LIMIT_CORES_` is set to anything but `false`
#' (as `R CMD check --as-cran` does); 1 when the package was built without
#' OpenMP. The option `vekra.threads` holds a count set by `vekra_threads(n)`;
#' a count above these limits (16 aside) is lowered to them, at the call and
#' whenever the limits change.
#'
#' @param n Number of threads to use from now on, or `NULL` to leave it.
#' @return The number of threads in use before the call (invisibly when `n`
#'   is given).
#' @examples
#' old <- vekra_threads(2)
#' vekra_threads()
#' vekra_threads(old)
#' @export
vekra_threads <- function(n = NULL) {
  old <- threads_in_use()
  if (is.null(n)) return(old)
  n <- as_count(n, "vekra_threads", "n")
  if (n < 1L) stop_arg("vekra_threads", "n", "is 0", "at least one thread is expected")
  options(vekra.threads = min(n, threads_limit()))
  invisible(old)
}

threads_in_use <- function() {
  n <- getOption("vekra.threads")
  if (is.null(n)) default_threads() else min(as.integer(n), threads_limit())
}

# OpenMP's own limit, OMP_THREAD_LIMIT and R CMD check's core limit.
threads_limit <- function() {
  limit <- .Call(C_vekra_max_threads)
  env <- Sys.getenv("OMP_THREAD_LIMIT", "")
  if (nzchar(env)) {  # (suppressWarnings() alone costs microseconds a call)
    env <- suppressWarnings(as.integer(env))
    if (!is.na(env) && env >= 1L) limit <- min(limit, env)
  }
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(check) && !identical(tolower(check), "false")) limit <- min(limit, 2L)
  max(1L, limit)
}

default_threads <- function() min(16L, session_cores(), threads_limit())

# parallel::detectCores() runs a shell command on Linux (4.5 ms here), too
# slow for every call of a routine: the count is taken once per session.
session_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) {
      n <- parallel::detectCores()
      cores <<- if (is.na(n)) 1L else as.integer(n)
    }
    cores
  }
})
