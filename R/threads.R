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
#' No more threads are used than the process can start. Before a routine
#' opens more threads than the previous one, it starts the threads it would
#' add and ends them; if some cannot be started (a limit on the address
#' space, `ulimit -v`, or on processes, `ulimit -u`, memory, or a large
#' `OMP_STACKSIZE`), it uses fewer threads than did, with the same bits,
#' where OpenMP would have ended R with "Thread creation failed".
#' `vekra_threads(n)` tries the same way and keeps the count it could start;
#' a count whose threads have all started together before in the session is
#' taken without starting them again.
#'
#' In a child of `fork()` (`parallel::mclapply()`, `parallel::mcparallel()`,
#' the workers of `parallel::makeCluster(type = "FORK")`, and so the `cl`
#' of [fit_group_effects()] with such a cluster) every routine runs on one
#' thread, and `vekra_threads()` is 1 whatever is set there: the OpenMP
#' runtime of GCC does not survive a fork, and a child that started threads
#' after its parent had used some would wait for ever. The parent keeps its
#' count; the results are the same bits. To use threads in workers, start
#' them as new processes (`parallel::makeCluster(type = "PSOCK")`, the
#' default).
#'
#' The option may also be set with `options(vekra.threads = n)`; it must then
#' be a whole number of threads, 1 or more, and every routine that reads it
#' refuses anything else with an error that names the option.
#'
#' @param n Number of threads to use from now on, or `NULL` to leave it.
#' @return The number of threads in use before the call (invisibly when `n`
#'   is given); `NA` when `n` replaces an option `vekra.threads` that was
#'   not a whole number of threads.
#' @examples
#' old <- vekra_threads(2)
#' vekra_threads()
#' vekra_threads(old)
#' @export
vekra_threads <- function(n = NULL) {
  if (is.null(n)) return(threads_in_use())
  n <- as_count(n, "vekra_threads", "n")
  if (n < 1L) stop_arg("vekra_threads", "n", "is 0", "at least one thread is expected")
  # a broken option is replaced, not reported
  opt <- getOption("vekra.threads")
  old <- if (is.null(opt) || is_thread_count(opt)) threads_in_use() else NA_integer_
  options(vekra.threads = .Call(C_vekra_thread_room, min(n, .Call(C_vekra_thread_limit))))
  invisible(old)
}

# Read at every call of a routine that may use threads, so in one .Call:
# the option, OpenMP's own limit, OMP_THREAD_LIMIT and R CMD check's core
# limit (_R_CHECK_LIMIT_CORES_), the environment read as it is at the call.
threads_in_use <- function() {
  if (is.null(cores <- session_state$cores)) cores <- session_cores()
  n <- .Call(C_vekra_threads_in_use, cores)
  if (is.na(n)) bad_threads_option(getOption("vekra.threads"))
  n
}

# A whole number >= 1 (of any size: it is capped by the limits).
is_thread_count <- function(n) {
  is.numeric(n) && length(n) == 1L && !is.object(n) && is.finite(n) && n >= 1 && n == trunc(n)
}

bad_threads_option <- function(n) {
  what <- if (is.function(n)) "a function"
          else if (is.character(n) && length(n) == 1L && !is.na(n)) encodeString(n, quote = '"')
          else if (is.atomic(n) && length(n) == 1L && !is.object(n)) format(n)
          else sprintf("%s of length %d", kind_of(n), length(n))
  stop(sprintf("vekra_threads(): option 'vekra.threads' is %s; a whole number of threads >= 1 is expected",
               what), call. = FALSE)
}

# parallel::detectCores() runs a shell command on Linux (4.5 ms here), too
# slow for every call of a routine: the count is taken once per session.
session_state <- new.env(parent = emptyenv())
session_cores <- function() {
  if (is.null(session_state$cores)) {
    n <- parallel::detectCores()
    session_state$cores <- if (is.na(n)) 1L else as.integer(n)
  }
  session_state$cores
}
