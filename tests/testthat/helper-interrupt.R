# User interrupts of long native calls, measured in a child R process (the
# test suite and tools/native/interrupt.R). The child marks in a file its
# pid and the start of the call, then whether the call finished or was
# interrupted (caught by tryCatch(interrupt = )), then that its session goes
# on (a small call after it gives the bits of its entry point). The parent
# sends SIGINT 'after' seconds into the call and times how long the call
# takes to stop. R prints "stack imbalance" to stderr, which is returned.
#
# The child is started with system2(wait = FALSE): R installs its own SIGINT
# handler at start-up, so the signal reaches it although the shell runs it
# as a background job.
#
# `then` holds lines run after that, which mark what they find; the parent
# waits up to `then_timeout` seconds for the child's last mark, "done", and
# kills a child that does not get there (a later call that hangs).

interrupt_child <- function(setup, call, after = 1, timeout = 10, then = character(0), then_timeout = 30) {
  dir <- tempfile("vekra-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  marks <- file.path(dir, "marks")
  err <- file.path(dir, "stderr")
  script <- file.path(dir, "child.R")
  small <- "matrix(c(1, 2, 3, 0.5, -1, 4), 3), c(1, 2, 3), c(1, 0, 2)"
  writeLines(c(
    "suppressMessages(library(vekra))",
    # one write a mark, so that the parent never reads half of one
    sprintf("mark <- function(...) cat(paste(..., '\\n'), file = %s, append = TRUE)", deparse(marks)),
    setup,
    "mark('start', Sys.getpid())",
    sprintf("res <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", call),
    "mark(res)",
    sprintf("mark('continued', identical(.Call('score_call', %s, 2L, PACKAGE = 'vekra'), .Call('score', %s, PACKAGE = 'vekra')))",
            small, small),
    then,
    "mark('done')"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = FALSE, stderr = err,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  read_marks <- function() {
    if (file.exists(marks)) trimws(readLines(marks, warn = FALSE)) else character(0)
  }
  wait_for <- function(pattern, seconds) {
    t0 <- Sys.time()
    while (!any(grepl(pattern, read_marks())) &&
           difftime(Sys.time(), t0, units = "secs") < seconds) Sys.sleep(0.005)
    any(grepl(pattern, read_marks()))
  }
  if (!wait_for("^start", 60)) {
    return(list(started = FALSE, latency = NA_real_, marks = read_marks(),
                stderr = if (file.exists(err)) readLines(err, warn = FALSE) else character(0)))
  }
  # the pid, once its line is whole
  read_pid <- function() {
    line <- grep("^start [0-9]+$", read_marks(), value = TRUE)
    if (length(line)) as.integer(strsplit(line[1], " ")[[1]][2]) else NA_integer_
  }
  t0 <- Sys.time()
  while (is.na(pid <- read_pid()) && difftime(Sys.time(), t0, units = "secs") < 10) Sys.sleep(0.005)
  if (is.na(pid)) stop("interrupt_child(): the child's start mark has no process id")
  Sys.sleep(after)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  # stopped: the call's end is marked, or the child is gone (an interrupt
  # that reaches R after tryCatch() has returned halts Rscript)
  alive <- function() isTRUE(tools::pskill(pid, 0L))
  repeat {
    stopped <- any(grepl("^(interrupted|finished)$", read_marks())) || !alive()
    if (stopped || difftime(Sys.time(), sent, units = "secs") > timeout) break
    Sys.sleep(0.005)
  }
  latency <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  if (!stopped || (alive() && !wait_for("^continued", 10)) ||
      (alive() && !wait_for("^done", then_timeout))) tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.1)  # the child's last words on stderr
  list(started = TRUE, latency = if (stopped) latency else NA_real_, marks = read_marks(),
       stderr = readLines(err, warn = FALSE))
}

# The long calls: the information of a design of 'rows' x 2000 (two million
# cells, about 3 s per 5000 rows on one thread here) through a twin.
long_information_call <- function(fn, threads, rows, method = NULL) {
  list(
    setup = sprintf("X <- matrix(1, %d, 2000); w <- rep(1, %d); r <- rep(0.5, %d)", rows, rows, rows),
    call = sprintf(".Call('%s', X, w, r, %s%dL, PACKAGE = 'vekra')", fn,
                   if (is.null(method)) "" else paste0(method, "L, "), threads))
}

# The long calls of the effect variances, 'rows' x 2000 factors of 'rows' + 1
# groups (rows odd: two halves for the paired variances), through the R
# function or, for a control, its entry point (about 3 s for
# effect_variances() at 2000 rows here, twice that paired).
long_effect_variance_call <- function(fn, rows = 1999L) {
  call <- switch(fn,
    effect_variances = "effect_variances(P, Q, v)",
    paired_effect_variances = "paired_effect_variances(P, Q, v)",
    sprintf(".Call('%s', P, Q, v, %dL, PACKAGE = 'vekra')", fn, rows + 1L))
  list(setup = sprintf("P <- matrix(0.5, %d, 2000); Q <- matrix(0.25, 2000, %d); v <- rep(2, %d)",
                       rows, rows, rows + 1L),
       call = call)
}
