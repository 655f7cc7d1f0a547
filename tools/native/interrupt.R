# User interrupts of the long threaded twins and the effect variances: each
# case runs a call of seconds in a child R process, sends SIGINT one second
# into it and reports how long the call took to stop, whether
# tryCatch(interrupt = ) caught it,
# whether the session carried on (a later call gives its entry point's bits)
# and whether R printed "stack imbalance". Fails if any call is not stopped
# within 2 s, or if a control (an entry point, which never checks) is.
# The children are those of tests/testthat/helper-interrupt.R.
# Usage (from the repository root): Rscript tools/native/interrupt.R [LIB]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(normalizePath(args[1]), .libPaths()))
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
source(file.path(here, "..", "..", "tests", "testthat", "helper-interrupt.R"))

cases <- list(
  "Hessian_call, 1 thread" = long_information_call("Hessian_call", 1L, 20000L),
  "Hessian_call, 4 threads" = long_information_call("Hessian_call", 4L, 20000L),
  "HessianR_call (biweight), 1 thread" = long_information_call("HessianR_call", 1L, 20000L, 2L),
  "HessianR_call (Huber), 4 threads" = long_information_call("HessianR_call", 4L, 20000L, 1L),
  "effect_variances(), 2999 x 2000" = long_effect_variance_call("effect_variances", 2999L),
  "paired_effect_variances(), 2999 x 2000" = long_effect_variance_call("paired_effect_variances", 2999L)
)
failed <- 0L
# The control: the entry point Hessian checks for nothing, so the same kind
# of call goes on to its end; the measurement must see that, so the call
# must outlast the signal by more than 2 s on a free core (8000 rows: about
# 5 s; 4000 rows ended 1 s after the signal when CI had a core to spare).
# So do betavar and TSbetavar, whose twins the effect variances call.
control <- long_information_call("Hessian", 1L, 8000L)
control$call <- sub(", 1L, PACKAGE", ", PACKAGE", control$call)
controls <- list("control: Hessian, no checks" = control,
                 "control: betavar, no checks" = long_effect_variance_call("betavar"),
                 "control: TSbetavar, no checks" = long_effect_variance_call("TSbetavar", 1499L))
# A control still running 3 s after the signal has shown it; the child is
# then killed rather than waited for.
for (name in names(controls)) {
  res <- interrupt_child(controls[[name]]$setup, controls[[name]]$call, after = 1, timeout = 3)
  cat(sprintf("%-40s %s after SIGINT (expected: 2 s or more)\n", name,
              if (is.na(res$latency)) "still running 3 s" else sprintf("stopped %.3f s", res$latency)))
  if (!isTRUE(res$started) || (!is.na(res$latency) && res$latency < 2)) failed <- failed + 1L
}
for (name in names(cases)) {
  res <- interrupt_child(cases[[name]]$setup, cases[[name]]$call, after = 1, timeout = 20)
  imbalance <- any(grepl("imbalance", res$stderr))
  ok <- isTRUE(res$started) && identical(res$marks[2:3], c("interrupted", "continued TRUE")) &&
    !is.na(res$latency) && res$latency < 2 && !imbalance
  cat(sprintf("%-40s stopped %s after SIGINT; %s; %s%s\n", name,
              if (is.na(res$latency)) "never" else sprintf("%.3f s", res$latency),
              paste(res$marks[-1], collapse = ", "),
              if (imbalance) "STACK IMBALANCE" else "no stack imbalance",
              if (ok) "" else "  <- FAILED"))
  failed <- failed + !ok
}
cat(sprintf("interrupts: %d failures (%d cases and %d controls)\n", failed, length(cases),
            length(controls)))
quit(status = if (failed > 0) 1 else 0)
